/* SPDX-License-Identifier: Apache-2.0 */
#include "host/report/writers.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/session/supervisor.h"

namespace chisim {

namespace {

/* Small fixed-size texts, so a frame's line needs no allocation. */
struct Text {
    // Fits the longest rectangle: four numbers of up to 11 characters, three separators and the
    // terminator make 48 bytes.
    char s[64];
};

Text rect(bool has, const ChiRect& r)
{
    Text t;
    if (!has) {
        std::strcpy(t.s, "-");
    } else {
        std::snprintf(t.s, sizeof(t.s), "%d,%d %dx%d", r.left, r.top, r.width, r.height);
    }
    return t;
}

// The names stand in bit order, joined by '+': bits 6, binary 110, give "eis+smoothCrop". With
// none of the low four bits set the result is "-".
Text dependencies(unsigned bits)
{
    /* A wait for the timestamp is named by its input key. */
    static const char* const names[] = { chisim::fieldInfo(chisim::Field::Timestamp).key, "eis", "smoothCrop",
                                         "other" };
    Text   t;
    size_t n = 0;
    for (unsigned i = 0; i < 4; ++i) {
        if (bits & (1u << i)) {
            n += static_cast<size_t>(std::snprintf(t.s + n, sizeof(t.s) - n, "%s%s", n ? "+" : "", names[i]));
        }
    }
    if (n == 0) {
        std::strcpy(t.s, "-");
    }
    return t;
}

// Bit 0 is L, then T, R and B, so bits 9 give "LB". At most four letters are written, and "-"
// stands for none.
Text clamps(unsigned bits)
{
    Text   t;
    size_t n = 0;
    for (unsigned i = 0; i < 4; ++i) {
        if (bits & (1u << i)) {
            t.s[n++] = "LTRB"[i];
        }
    }
    if (n == 0) {
        t.s[n++] = '-';
    }
    t.s[n] = '\0';
    return t;
}

/* "0", "0;0;5": every call's result, `sep` between. */
struct ResultsText {
    // A 32-bit result has at most ten digits, and one more place per call holds the separator. A
    // frame must not have more than MaxCallsLimit calls.
    char s[MaxCallsLimit * 11 + 1];
};

// A frame without calls gives an empty string: an empty CSV field, and [] in the JSON lines.
ResultsText results(const FrameResult& r, char sep)
{
    ResultsText t;
    size_t      n = 0;
    for (uint32_t i = 0; i < r.calls; ++i) {
        if (i) {
            t.s[n++] = sep;
        }
        n += static_cast<size_t>(std::snprintf(t.s + n, sizeof(t.s) - n, "%u", r.results[i]));
    }
    t.s[n] = '\0';
    return t;
}

/*
 * One frame's value in a column of the CSV and the JSON lines: a number, a
 * name, a flag, the calls' results, or nothing (no crop to show).
 */
struct Cell {
    // `kind` says which of the fields below holds the value; the others keep their defaults.
    // Absent becomes an empty CSV field and a JSON null.
    enum Kind { Absent, Unsigned, Signed, Name, Flag, Results } kind = Absent;
    uint64_t number = 0;
    int32_t  signedNumber = 0;
    bool     flag   = false;
    Text     name   = {};
    std::string text; /* a name too long for `name`: used when not empty */
};

Cell unsignedCell(uint64_t v)
{
    Cell c;
    c.kind   = Cell::Unsigned;
    c.number = v;
    return c;
}

// Copies the text, cut to 63 characters, because callers pass pointers into temporaries such as
// clamps(...).s that are gone once the cell is returned.
Cell nameCell(const char* text)
{
    Cell c;
    c.kind = Cell::Name;
    std::snprintf(c.name.s, sizeof(c.name.s), "%s", text);
    return c;
}

// An empty text needs no special case: the writers then fall back to `name`, which is empty too.
Cell textCell(std::string text)
{
    Cell c;
    c.kind = Cell::Name;
    c.text = std::move(text);
    return c;
}

// Without a crop the cell stays Absent, so a missing crop cannot be mistaken for a real 0.
Cell cropCell(const FrameResult& r, int32_t v)
{
    Cell c;
    if (r.hasCrop) {
        c.kind         = Cell::Signed;
        c.signedNumber = v;
    }
    return c;
}

/* The per-frame columns, in order: the one list the CSV and the JSON lines both write. */
struct Column {
    // A plain function pointer, so the column's lambda must capture nothing; all it needs comes in
    // as arguments.
    const char* name;
    Cell (*cell)(const FrameResult&, const DeclaredColumns&);
};

// The CSV header, the CSV rows and the JSON keys all follow this array, so they cannot drift
// apart. Adding, moving or renaming an entry changes both formats for their readers.
const Column g_columns[] = {
    { "frame", [](const FrameResult& r, const DeclaredColumns&) { return unsignedCell(r.frameNumber); } },
    { "calls", [](const FrameResult& r, const DeclaredColumns&) { return unsignedCell(r.calls); } },
    { "dependencies", [](const FrameResult& r, const DeclaredColumns&) { return unsignedCell(r.dependencies); } },
    { "depends_on",
      [](const FrameResult& r, const DeclaredColumns& d) {
          return d.any() && r.declared != nullptr ? textCell(d.dependsOn(r)) : nameCell(dependencies(r.dependsOn).s);
      } },
    { "status", [](const FrameResult& r, const DeclaredColumns&) { return nameCell(statusName(r)); } },
    { "adjustment",
      [](const FrameResult& r, const DeclaredColumns&) { return nameCell(adjustmentName(r.adjustment)); } },
    { "scene_replaced",
      [](const FrameResult& r, const DeclaredColumns&) {
          Cell c;
          c.kind = Cell::Flag;
          c.flag = r.sceneReplaced;
          return c;
      } },
    { "clamp", [](const FrameResult& r, const DeclaredColumns&) { return nameCell(clamps(r.clamp).s); } },
    { "before_left", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.before.left); } },
    { "before_top", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.before.top); } },
    { "before_width", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.before.width); } },
    { "before_height", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.before.height); } },
    { "after_left", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.after.left); } },
    { "after_top", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.after.top); } },
    { "after_width", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.after.width); } },
    { "after_height", [](const FrameResult& r, const DeclaredColumns&) { return cropCell(r, r.after.height); } },
    { "results",
      [](const FrameResult&, const DeclaredColumns&) {
          // Carries no value, because the separator depends on the format: the writers call
          // results() themselves, with ';' for the CSV and ',' for JSON.
          Cell c;
          c.kind = Cell::Results;
          return c;
      } },
    { "check", [](const FrameResult& r, const DeclaredColumns&) { return nameCell(checkName(r.check)); } },
    { "device", [](const FrameResult& r, const DeclaredColumns&) { return nameCell(deviceCheckName(r.device)); } },
};

/* What a reader tells frames apart by, crops aside. */
bool sameKind(const FrameResult& a, const FrameResult& b)
{
    // Frames that differ only in their crops count as the same. Stuck, failed and mismatching
    // frames are tested apart in TableWriter::frame().
    return a.calls == b.calls && a.dependsOn == b.dependsOn && a.satisfied == b.satisfied &&
           a.adjustment == b.adjustment && a.sceneReplaced == b.sceneReplaced && a.clamp == b.clamp;
}

} /* namespace */

// Only releases the descriptor: bytes still in the buffer are dropped and no error is reported.
// Call close() first to have both taken care of.
OutFile::~OutFile()
{
    if (m_owned && m_fd >= 0) {
        ::close(m_fd);
    }
}

bool OutFile::open(const std::string& path, std::string& error)
{
    // Creates the file or empties an existing one. O_CLOEXEC keeps the descriptor out of any
    // program a child process goes on to execute.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    m_owned = true;
    m_name  = path;
    return true;
}

// The descriptor stays the caller's: neither close() nor the destructor closes it.
void OutFile::attach(int fd, const std::string& name)
{
    m_fd    = fd;
    m_owned = false;
    m_name  = name;
}

// write() may take only part of the data, so the loop goes on from where it stopped. Once an error
// is recorded nothing more is tried.
void OutFile::writeAll(const char* data, size_t bytes)
{
    size_t done = 0;
    while (done < bytes && m_errno == 0) {
        const ssize_t n = ::write(m_fd, data + done, bytes - done);
        /* A reader that never reads must not keep the user's Ctrl-C waiting. */
        if (n < 0 && errno == EINTR && stopSignal() == 0) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing is recorded as EIO; trying again could loop for ever.
            m_errno = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
}

void OutFile::drain()
{
    writeAll(m_buffer, m_used);
    // The buffer counts as empty even after a failure. The lost bytes no longer matter, since
    // m_errno makes write() refuse everything that follows.
    m_used = 0;
}

// Returns nothing: an error is remembered in m_errno, and callers learn of it through flush(),
// close() or failed().
void OutFile::write(const char* data, size_t bytes)
{
    if (m_fd < 0 || m_errno != 0) {
        return;
    }
    // The buffer is drained before a text that does not fit, which keeps the output in order. A
    // text larger than the whole buffer then goes out directly.
    if (m_used + bytes > sizeof(m_buffer)) {
        drain();
        if (bytes > sizeof(m_buffer)) {
            writeAll(data, bytes);
            return;
        }
    }
    std::memcpy(m_buffer + m_used, data, bytes);
    m_used += bytes;
}

void OutFile::puts(const char* text)
{
    write(text, std::strlen(text));
}

void OutFile::printf(const char* format, ...)
{
    if (m_fd < 0 || m_errno != 0) {
        return;
    }
    // Draining early leaves room for usual lines to be formatted straight into the buffer.
    if (sizeof(m_buffer) - m_used < 1024) {
        drain();
    }
    va_list args;
    va_start(args, format);
    // vsnprintf() returns the full length even when the text was cut, which is how a line that did
    // not fit is noticed.
    const int n = std::vsnprintf(m_buffer + m_used, sizeof(m_buffer) - m_used, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // Strictly less, because the terminator needs a byte as well. m_used leaves it out, so the
    // next text overwrites it.
    if (static_cast<size_t>(n) < sizeof(m_buffer) - m_used) {
        m_used += static_cast<size_t>(n);
        return;
    }
    /* Longer than the room left: format it apart. */
    std::string long_(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it is started afresh. The cut text in the
    // buffer was never counted in m_used and gets overwritten.
    va_start(args, format);
    std::vsnprintf(long_.data(), long_.size(), format, args);
    va_end(args);
    write(long_.data(), static_cast<size_t>(n));
}

// False also when an earlier write failed, not only this one. The bytes are handed to the system,
// not forced to disk.
bool OutFile::flush()
{
    if (m_fd >= 0 && m_used > 0) {
        drain();
    }
    return m_errno == 0;
}

// Flushes, then closes the descriptor only if it is owned; an attached one stays open and usable.
bool OutFile::close()
{
    const bool ok = flush();
    if (m_owned && m_fd >= 0) {
        // Some file systems report a failed write only on closing. An error recorded earlier is
        // kept, as it is nearer the cause.
        if (::close(m_fd) != 0 && m_errno == 0) {
            m_errno = errno;
        }
        // Keeps the destructor, or a second call, from closing a number that may by then belong to
        // another file.
        m_fd = -1;
    }
    return ok && m_errno == 0;
}

// Meaningful only after a failure, as it describes the recorded errno.
std::string OutFile::error() const
{
    return "cannot write " + m_name + ": " + std::strerror(m_errno);
}

// Swaps the global stdout for a stream that writes into `out`, so code that uses stdio shares its
// buffer and its record of errors. `out` must outlive this object.
StdoutThrough::StdoutThrough(OutFile& out) : m_saved(stdout)
{
    // Text already buffered in the old stream goes out first, ahead of what passes through `out`.
    std::fflush(stdout);
    out.attach(STDOUT_FILENO, "standard output");
    cookie_io_functions_t io = {};
    io.write = [](void* cookie, const char* data, size_t bytes) -> ssize_t {
        OutFile& to = *static_cast<OutFile*>(cookie);
        to.write(data, bytes);
        return to.flush() ? static_cast<ssize_t>(bytes) : -1;
    };
    std::FILE* through = fopencookie(&out, "w", io);
    // If no stream can be made, stdout stays as it was, and the destructor sees nothing to undo.
    if (through == nullptr) {
        return;
    }
    /* Buffered as stdio buffers standard output: by line on a terminal. */
    std::setvbuf(through, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = through;
}

StdoutThrough::~StdoutThrough()
{
    if (stdout != m_saved) {
        // Closing flushes the last buffered text into `out`, so it must happen while `out` still
        // exists and before the old stream returns.
        std::fclose(stdout);
        stdout = m_saved;
    }
}

// A reader that went away, as when a pipe is closed early, gets its own status and no message. Any
// other failure is printed with the file's name.
int writeFailed(const OutFile& out, const char* who)
{
    if (out.readerGone()) {
        return ExitReaderGone;
    }
    std::fprintf(stderr, "%s: %s\n", who, out.error().c_str());
    return 2;
}

namespace {

/* Where a path that names no file yet would be made: every symbolic link followed, a dangling one included. */
std::string followLinks(std::string path)
{
    // The limit ends a circle of links that point to each other.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st = {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        char          target[PATH_MAX];
        // readlink() adds no terminator, so the string below is built from the returned length.
        const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n <= 0) {
            break;
        }
        const std::string to(target, static_cast<size_t>(n));
        const size_t      slash = path.rfind('/');
        // A relative target starts at the link's own folder: "/a/b/link" pointing to "../c"
        // becomes "/a/b/../c". A link named without a folder lies in the current one, so its
        // target is used as it is.
        path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    return path;
}

/* Who a path is: device and inode when it exists, else the folder's real path and the name. */
std::string identity(const std::string& given)
{
    struct stat st = {};
    // stat() follows links, so hard links and symbolic links to one file get the same identity.
    // The "inode" and "path" prefixes keep the two forms from ever being equal.
    if (stat(given.c_str(), &st) == 0) {
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const std::string path   = followLinks(given);
    const size_t      slash  = path.rfind('/');
    // "out/x.csv" gives the folder "out" and the name "x.csv"; a bare name belongs to the current
    // folder, and "/x.csv" to the root.
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name   = slash == std::string::npos ? path : path.substr(slash + 1);
    char              real[PATH_MAX];
    // When the folder cannot be resolved, the path is compared as it is spelled.
    if (realpath(folder.c_str(), real) == nullptr) {
        return "path " + path;
    }
    return "path " + std::string(real) + "/" + name;
}

} /* namespace */

bool sameFile(const std::string& a, const std::string& b)
{
    // An empty path is an output that was not asked for, so two of them do not clash.
    if (a.empty() || b.empty()) {
        return false;
    }
    const std::string who = identity(a);
    /* Output thrown away clobbers nothing, however many outputs go there. */
    return who == identity(b) && who != identity("/dev/null");
}

std::string outputClash(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs)
{
    /* "-" is the standard stream, which may itself be a file another argument names (run - --csv d.json < d.json). */
    auto output = [](const std::string& path) { return path == "-" ? std::string("/dev/stdout") : path; };
    auto input  = [](const std::string& path) { return path == "-" ? std::string("/dev/stdin") : path; };
    // Each output is held against every input, then against the outputs after it, so each pair is
    // tried once and the first clash found is returned. Inputs may share a file among themselves,
    // as reading harms nothing.
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const NamedPath& in : inputs) {
            if (sameFile(output(*outputs[i].path), input(*in.path))) {
                return std::string(outputs[i].name) + " and " + in.name + " name the same file " + *outputs[i].path;
            }
        }
        for (size_t j = i + 1; j < outputs.size(); ++j) {
            if (sameFile(output(*outputs[i].path), output(*outputs[j].path))) {
                return std::string(outputs[i].name) + " and " + outputs[j].name + " name the same file " +
                       *outputs[j].path;
            }
        }
    }
    return "";
}


// A line feed becomes \x0a and an escape \x1b. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays readable. Backslashes are not escaped, so the result is meant for reading, not for turning
// back.
std::string escapeControls(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void TableWriter::header()
{
    if (m_mode == TableMode::None) {
        return;
    }
    char node[256] = "";
    if (m_nodeColumns) {
        std::snprintf(node, sizeof(node), "%-6s %-5s %-5s %-22s %-22s ", "adjust", "scene", "clamp", "crop before",
                      "crop after");
    }
    // The widths here must match those in frame(), or the titles no longer stand over their
    // columns.
    m_out.printf("%10s %5s %4s %-22s %-6s %s%-12s %s%s\n", "frame", "calls", "deps", "depends on", "status", node,
                 "results", m_device ? "device " : "", "check");
}

void TableWriter::frame(const FrameResult& r)
{
    if (m_mode == TableMode::None) {
        return;
    }
    if (m_mode == TableMode::Changes) {
        // Compares with the frame directly before, whether that one was shown or not, so of the
        // kinds A, B, B the third stays hidden. The first frame is always shown, as are trouble
        // and mismatches.
        const bool show = !m_havePrevious || !sameKind(r, m_previous) || r.stuck || r.failed ||
                          r.check == Check::Mismatch || r.device == DeviceCheck::Mismatch;
        // Stored before the early return, so hidden frames also serve as the next comparison.
        m_previous     = r;
        m_havePrevious = true;
        if (!show) {
            return;
        }
    }
    // Six characters, a blank and the terminator fill this exactly; a longer name would be cut.
    char device[8] = "";
    if (m_device) {
        std::snprintf(device, sizeof(device), "%-6s ", deviceCheckName(r.device));
    }
    char node[256] = "";
    if (m_nodeColumns) {
        std::snprintf(node, sizeof(node), "%-6s %-5s %-5s %-22s %-22s ", adjustmentName(r.adjustment),
                      r.sceneReplaced ? "68" : "-", clamps(r.clamp).s, rect(r.hasCrop, r.before).s,
                      rect(r.hasCrop, r.after).s);
    }
    // The texts built inside the argument list are temporaries that live until the call ends.
    // Moving one of their c_str() pointers into a variable beforehand would leave it dangling.
    m_out.printf("%10" PRIu64 " %5u %4u %-22s %-6s %s%-12s %s%s%s%s%s%s\n", r.frameNumber, r.calls, r.dependencies,
                 m_declared.any() && r.declared != nullptr ? m_declared.dependsOn(r).c_str()
                                                           : dependencies(r.dependsOn).s,
                 statusName(r), node, results(r, ',').s, device, checkName(r.check),
                 !r.modelMissed ? ""
                 : r.dependencyMismatch
                     ? (std::string(", expected to wait for ") + dependencies(r.expectedDependsOn).s).c_str()
                     : (std::string(", expected ") + rect(true, r.expected).s +
                        (r.cropWritten ? "" : ", nothing written back"))
                           .c_str(),
                 r.device != DeviceCheck::Mismatch ? ""
                 : (std::string("; on the device: ") +
                    (!r.deviceSatisfied ? "not satisfied"
                     : r.deviceHasAfter ? std::string("written back ") + rect(true, r.deviceAfter).s
                                        : std::string("satisfied")))
                       .c_str(),
                 r.missed.empty() ? "" : (", " + escapeControls(r.missed)).c_str(),
                 m_declared.any() ? m_declared.table(r).c_str() : "");
}

void CsvWriter::header()
{
    for (const Column& c : g_columns) {
        // Comparing addresses finds the first column, which gets no comma before it.
        m_out.printf("%s%s", &c == g_columns ? "" : ",", c.name);
    }
    if (m_declared.any()) {
        m_declared.csvHeader(m_out);
    }
    m_out.puts("\n");
}

void CsvWriter::frame(const FrameResult& r)
{
    /* No value holds a comma or a quote; results use ';' between calls. */
    for (const Column& column : g_columns) {
        if (&column != g_columns) {
            m_out.puts(",");
        }
        const Cell c = column.cell(r, m_declared);
        switch (c.kind) {
        // The comma is already written, so an absent crop leaves an empty field and later columns
        // keep their places.
        case Cell::Absent: break;
        case Cell::Unsigned: m_out.printf("%" PRIu64, c.number); break;
        case Cell::Signed: m_out.printf("%d", c.signedNumber); break;
        case Cell::Name: m_out.puts(c.text.empty() ? c.name.s : c.text.c_str()); break;
        case Cell::Flag: m_out.puts(c.flag ? "1" : "0"); break;
        case Cell::Results: m_out.puts(results(r, ';').s); break;
        }
    }
    if (m_declared.any()) {
        m_declared.csv(m_out, r);
    }
    m_out.puts("\n");
}

void JsonlWriter::frame(const FrameResult& r)
{
    for (const Column& column : g_columns) {
        // The first column also opens the object, and the brace after the declared values closes
        // it: one object per line.
        m_out.printf("%s\"%s\":", &column == g_columns ? "{" : ",", column.name);
        const Cell c = column.cell(r, m_declared);
        switch (c.kind) {
        case Cell::Absent: m_out.puts("null"); break;
        case Cell::Unsigned: m_out.printf("%" PRIu64, c.number); break;
        case Cell::Signed: m_out.printf("%d", c.signedNumber); break;
        // Quoted but not escaped, so a column's name value must hold no quote, backslash or
        // control character.
        case Cell::Name: m_out.printf("\"%s\"", c.text.empty() ? c.name.s : c.text.c_str()); break;
        case Cell::Flag: m_out.puts(c.flag ? "true" : "false"); break;
        case Cell::Results: m_out.printf("[%s]", results(r, ',').s); break;
        }
    }
    if (m_declared.any()) {
        m_declared.jsonl(m_out, r);
    }
    m_out.puts("}\n");
}

void writeSummary(OutFile& out, const Summary& s)
{
    out.printf("summary: frames %" PRIu64 ", calls %" PRIu64 ", dependencies %" PRIu64 ", stuck frames %" PRIu64
               ", write-backs %" PRIu64 ", failures %" PRIu64 ", crop mismatches %" PRIu64 "\n",
               s.frames, s.calls, s.dependencies, s.stuck, s.writeBacks, s.failures, s.mismatches);
    // Shown when frames were checked or lost, so a capture that lost every frame is still
    // reported.
    if (s.deviceChecked + s.deviceLost > 0) {
        // Agreeing frames are worked out by subtraction: 100 checked with 3 differing gives 97.
        // The counters are unsigned, so the differing ones must be among those checked.
        out.printf("device:   frames checked %" PRIu64 ", as the device %" PRIu64 ", differing %" PRIu64
                   ", lost in the capture %" PRIu64 "\n",
                   s.deviceChecked, s.deviceChecked - s.deviceMismatches, s.deviceMismatches, s.deviceLost);
    }
    if (s.expected > 0) {
        out.printf("expect:   frames held to the scenario's expectations %" PRIu64 ", missed %" PRIu64 "\n",
                   s.expected, s.expectMissed);
    }
    // One line for each lookup the scenario could not answer; the names are escaped before
    // printing.
    for (const std::string& where : s.unserved) {
        out.printf("lookups:  the node looked up %s: not in the scenario\n", escapeControls(where).c_str());
    }
    if (!s.stopped.empty()) {
        out.printf("stopped:  after %" PRIu64 " finished frames: %s\n", s.frames, s.stopped.c_str());
    }
}

} /* namespace chisim */
