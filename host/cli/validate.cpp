/* SPDX-License-Identifier: Apache-2.0 */
#include "host/cli/command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "host/cli/nodelibrary.h"
#include "host/report/writers.h"
#include "host/validate/validate.h"

namespace chicli {

namespace {

/* A seed is a 64-bit count: a sign or a value past 2^64 - 1 is a usage error, never wrapped or clamped. */
const CLI::Validator SeedRange(
    [](std::string& text) -> std::string {
        // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left from
        // an earlier call would refuse a good seed.
        errno = 0;
        // strtoull alone is too lenient: it skips leading blanks and takes a sign, so "-1" would
        // wrap to 18446744073709551615. Requiring digits throughout refuses these and the empty
        // text.
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            // isdigit is undefined for negative values other than EOF, which a plain char can hold
            // for bytes above 127; hence the cast.
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        // The comma operator runs the conversion just for its effect on errno, and only when the
        // text is all digits. 18446744073709551615 passes; one more gives ERANGE.
        if (!digits || (std::strtoull(text.c_str(), nullptr, 10), errno == ERANGE)) {
            return "a seed is a whole number from 0 to 18446744073709551615, not " + text;
        }
        // For a CLI11 validator an empty string means the value is accepted; other text is the
        // error shown.
        return "";
    },
    "");

} /* namespace */

// Binds the command line to a shared ValidateOptions and returns an action that completes it after
// parsing: the program's own path, then the seed to reproduce if one was given. The action runs
// the validation with standard output going through an OutFile and merges its status with the
// outcome of the writes. Both shared objects are captured by value, as parsing and the action
// happen after this function has returned.
Command addValidateCommand(CLI::App& app)
{
    auto     options = std::make_shared<chivalidate::ValidateOptions>();
    // Held apart from the options because 0 is a valid seed: the value alone cannot say whether
    // --reproduce was given, so the action copies it only when the option was counted.
    auto     reproduce = std::make_shared<uint64_t>(0);
    Command  cmd;
    cmd.sub = app.add_subcommand("validate", "Put a node library through a battery of hostile checks");
    cmd.sub->footer(
        "Each check runs in a process of its own, watched with a deadline per callback, so a "
        "crash, hang or exit fails that check alone and is named with the callback in progress. "
        "Every failure prints the check, the seed, the smallest case that shows it and the "
        "command that replays it in one process (--reproduce, for a debugger).\n\n"
        "Every rule holds wherever it applies: every record handed over sits between guard bytes "
        "and is checked after every call of every check; the buffer properties are set for every "
        "output port; a refused create keeps no heap block, no mapping and no resident memory; a "
        "tag published must be one a lookup returned or the publish list named. Threads, "
        "descriptors (0 to 2 included) "
        "and processes left behind are known by identity: every process the node starts is ended "
        "through a pidfd, one that left its tree (CLONE_PARENT, setsid) too; a changed resource "
        "limit or an undumpable process is named. The parent lists the descriptors from outside "
        "(/proc/<pid>/fd) once the node's last callback returned. A thread, process, descriptor or "
        "mapping left names the callback it was started, opened or made in, where the C library "
        "did it, or else the last callback after which it was seen.\n\n"
        "Limits: a callback may run --call-timeout seconds (10); a whole check may run "
        "300 s plus 5 ms a request (350 s with the default 10000 requests). "
        "SIGINT, SIGTERM and SIGHUP end the check in progress, mark it interrupted, list the "
        "rest as skipped and still write the reports.\n\n"
        "Exit status: 0 every check passed; 1 a check failed; 2 a usage, input or output error "
        "(a library that is no shared object for this host, a report naming the library or "
        "another report); 128 + the signal when stopped (130 SIGINT, 143 SIGTERM, 129 SIGHUP).");
    cmd.sub->add_option("LIBRARY", options->library, "the node library to validate")
        ->type_name(FileValue)
        ->required();
    cmd.sub->add_option("--seed", options->seed, "seed of the hostile requests and values (default 1)")
        ->type_name(NumberValue)
        ->check(SeedRange);
    cmd.sub->add_option("--requests", options->requests,
                        "requests per request check (default 10000); the node's memory may grow over the first "
                        "half of them, as a bounded cache does, and must stop growing after that")
        ->type_name(NumberValue);
    cmd.sub->add_option("--junit", options->junit, "write a JUnit XML report to FILE")->type_name(FileValue);
    cmd.sub->add_option("--json", options->json, "write the same facts as JSON to FILE")->type_name(FileValue);
    cmd.sub->add_option("--trace", options->trace,
                        "write every check's callbacks and platform calls, with their durations, as trace-event "
                        "JSON to FILE, a track per check (open it in https://ui.perfetto.dev or chrome://tracing)")
        ->type_name(FileValue);
    cmd.sub->add_option("--include", options->include, "run only the checks whose name matches RE")
        ->type_name("RE");
    cmd.sub->add_option("--exclude", options->exclude, "leave out the checks whose name matches RE")
        ->type_name("RE");
    CLI::Option* rep = cmd.sub->add_option("--reproduce", *reproduce,
                                           "run the selected checks in this process with seed N")
                           ->type_name(NumberValue)
                           ->check(SeedRange);
    addCallTimeoutOption(cmd.sub, options->callTimeout,
                         "seconds one callback may run before its check fails (default 10)");
    addMemoryLimitOption(cmd.sub, "each check's process");
    cmd.sub->add_flag("--list", options->list, "list the selected checks and exit");
    cmd.action = [options, reproduce, rep] {
        // When the path cannot be found, `program` keeps the value it already had instead of being
        // overwritten with an empty one.
        if (const std::string self = executablePath(); !self.empty()) {
            options->program = self;
        }
        if (rep->count() > 0) {
            options->reproduce = *reproduce;
        }
        /* The report on standard output is an output like any other. */
        chisim::OutFile out;
        int             status = 0;
        {
            // The inner block ends the life of `through` before out.close() below, so the
            // redirection is over by the time the file is closed and its errors are read.
            const chisim::StdoutThrough through(out);
            status = chivalidate::runValidation(*options);
        }
        // A failed write replaces a status such as 0 or 1, since the report is incomplete, but not
        // one of 128 or more: a run stopped by SIGTERM still returns 143. writeFailed() is called
        // in both cases.
        if (!out.close()) {
            const int failed = chisim::writeFailed(out, "chi-node-host validate");
            return status >= 128 ? status : failed;
        }
        return status;
    };
    return cmd;
}

} /* namespace chicli */
