/* SPDX-License-Identifier: Apache-2.0 */
#include "host/cli/command.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <system_error>

#include "host/cli/nodelibrary.h"

namespace chicli {
namespace {

namespace fs = std::filesystem;

// An empty `name` means --name was not given; makeNode() then derives it from `dir`.
struct NewOptions {
    std::string dir;
    std::string name;
};

/* The template's own names, each replaced by the new node's; every file but the recording is text. */
struct Rename {
    const char* from;
    std::string to;
};
// For the name `blur`, "com.example.node.template" becomes "com.example.node.blur" and
// "template_node" becomes "blur_node". renamed() applies the pairs in this order, each on the text
// the one before left.
std::vector<Rename> renames(const std::string& name)
{
    return { { "com.example.node.template", "com.example.node." + name },
             { "com.example.template", "com.example." + name },
             { "template_node", name + "_node" },
             { "node_template", "node_" + name } };
}
// Compared with path::extension(), which includes the dot. A file with this suffix is copied byte
// for byte, since a replacement of another length would shift its contents.
constexpr const char* RecordingSuffix = ".rec";

// One letter and up to 63 more characters make at most 64. The name becomes part of a library
// name, a CMake target and a vendor section, so a dash, dot or space is refused: `my-node` does
// not pass.
bool validName(const std::string& name)
{
    static const std::regex pattern("[A-Za-z][A-Za-z0-9_]{0,63}");
    return std::regex_match(name, pattern);
}

/* The share folder beside the tool, installed or in the build tree: both keep it at the same place. */
fs::path shareFolder()
{
    const fs::path self = executablePath();
    std::error_code ec;
    // Resolving the path matters to makeNode(), which takes the parent of the result as the
    // install prefix: /opt/x/bin/../share becomes /opt/x/share, whose parent is /opt/x.
    return fs::weakly_canonical(self.parent_path() / CHI_NODE_HOST_DATA_DIR, ec);
}

/* Shell text for a path, quoted only when it needs to be. */
std::string shellWord(const std::string& text)
{
    // The pattern needs at least one character, so an empty text is quoted too and stays a word of
    // its own.
    static const std::regex plain("[A-Za-z0-9_./=+:,@%-]+");
    if (std::regex_match(text, plain)) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string readFile(const fs::path& path, bool& ok)
{
    std::ifstream     in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that can't be opened sets the fail bit on `in`. An empty file sets it on `text` only,
    // so it still counts as read.
    ok = in.good() || in.eof();
    return text.str();
}

std::string renamed(std::string text, const std::string& name, const fs::path& schema)
{
    for (const Rename& r : renames(name)) {
        // The search goes on behind the inserted text. For a node named `template` the replacement
        // equals the pattern, and starting again at the same place would never end.
        for (size_t at = text.find(r.from); at != std::string::npos; at = text.find(r.from, at + r.to.size())) {
            text.replace(at, std::strlen(r.from), r.to);
        }
    }
    /* An editor of the new scenario finds the schema of the tool that wrote it. */
    static const std::regex schemaLine("(\"\\$schema\":\\s*)\"[^\"]*\"");
    // $1 puts back the key and its spacing, so only the quoted value changes, and only at the
    // first match.
    return std::regex_replace(text, schemaLine, "$1\"" + schema.string() + "\"", std::regex_constants::format_first_only);
}

// Returns the usage error status, so a caller can print and leave in one statement.
int refuse(const std::string& what)
{
    std::fprintf(stderr, "chi-node-host new: %s\n", what.c_str());
    return 2;
}

/* Writes every file of the template into `dir`; on a failure removes what it wrote. */
int writeNode(const NewOptions& o, const fs::path& from, const fs::path& schema)
{
    const fs::path  dir = o.dir;
    std::error_code ec;
    // True only when the folder was created here. A folder that was there before, and empty, is
    // kept when undo() cleans up.
    const bool      made = fs::create_directories(dir, ec);
    if (ec) {
        return refuse(o.dir + ": " + ec.message());
    }
    std::vector<fs::path> written;
    // undo() overwrites `ec`, so a message that needs the error must be complete before the call,
    // as the argument at the end of this function is.
    auto undo = [&](const std::string& what) {
        for (const fs::path& p : written) {
            fs::remove(p, ec);
        }
        if (made) {
            fs::remove(dir, ec);
        }
        return refuse(what);
    };
    // If the template folder can't be opened, the iterator is at its end at once and `ec` is set;
    // the loop is skipped and the check after it reports the failure.
    for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
        if (!e.is_regular_file()) {
            continue;
        }
        bool              ok   = false;
        const std::string text = readFile(e.path(), ok);
        if (!ok) {
            return undo(e.path().string() + ": cannot be read");
        }
        const fs::path to = dir / e.path().filename();
        std::ofstream  out(to, std::ios::binary | std::ios::trunc);
        // Noted before anything is written, so that undo() also removes a file that was only
        // partly written.
        written.push_back(to);
        out << (e.path().extension() == RecordingSuffix ? text : renamed(text, o.name, schema));
        // Closing flushes the last buffered bytes, so an error such as a full disk may show only
        // now; the check has to come after it.
        out.close();
        if (!out) {
            return undo(to.string() + ": cannot be written");
        }
    }
    // A template folder that opens but holds no regular file is a failure as well, or the tool
    // would report a node it never wrote.
    if (ec || written.empty()) {
        return undo(from.string() + ": no template there" + (ec ? " (" + ec.message() + ")" : std::string()));
    }
    return 0;
}

int makeNode(NewOptions o)
{
    const fs::path dir = o.dir;
    if (o.name.empty()) {
        // A trailing slash leaves an empty filename: for `nodes/blur/` the second step goes to the
        // parent path `nodes/blur` and takes `blur`. For `.` the name stays a dot, which
        // validName() refuses, so --name is needed there.
        o.name = fs::path(o.dir).lexically_normal().filename().string();
        if (o.name.empty()) {
            o.name = fs::path(o.dir).lexically_normal().parent_path().filename().string();
        }
    }
    if (!validName(o.name)) {
        return refuse("'" + o.name + "' is no node name (a letter, then letters, digits or _, at most 64): "
                      "give one with --name");
    }
    std::error_code ec;
    // symlink_status sees a dangling link as existing, and as it is no directory it is refused. An
    // empty folder passes and is filled in place.
    if (fs::exists(fs::symlink_status(dir, ec)) && (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))) {
        return refuse(o.dir + " exists and is not an empty folder; nothing was written");
    }
    const fs::path share    = shareFolder();
    const fs::path from     = share / "chi-node-host" / "node-template";
    const fs::path schema   = share / "chi-node-host" / "scenario.schema.json";
    if (const int status = writeNode(o, from, schema); status != 0) {
        return status;
    }
    /* The package's own prefix, unless CMake looks there anyway. */
    const fs::path prefix = share.parent_path();
    std::string    find;
    if (prefix != "/usr" && prefix != "/usr/local") {
        find = " -DCMAKE_PREFIX_PATH=" + shellWord(prefix.string());
    }
    // The commands use the quoted form, the sentence before them the plain path. A suffix may
    // follow the closing quote, since the shell joins 'my dir'/build into one word.
    const std::string d = shellWord(o.dir);
    std::printf("wrote the node com.example.node.%s (target %s_node, vendor section com.example.%s) into %s\n"
                "build and test it:\n"
                "  cmake -S %s -B %s/build%s\n"
                "  cmake --build %s/build\n"
                "  ctest --test-dir %s/build --output-on-failure\n",
                o.name.c_str(), o.name.c_str(), o.name.c_str(), o.dir.c_str(), d.c_str(), d.c_str(), find.c_str(),
                d.c_str(), d.c_str());
    return 0;
}

} /* namespace */

Command addNewCommand(CLI::App& app)
{
    // Shared with the action, because the parse fills these fields after this function has
    // returned.
    auto    options = std::make_shared<NewOptions>();
    Command cmd;
    cmd.sub = app.add_subcommand("new", "Write a new node, its CMake project and its tests into a folder");
    cmd.sub->footer("The node reads a vendor tag of its own, waits for it as a dependency, reads a port payload, "
                    "writes a result back, publishes it and logs; its CTest runs validate, a replay of its "
                    "scenario and a golden comparison.\n\n"
                    "Exit status: 0 written; 2 DIR exists and is not empty, a bad name, or a write failed "
                    "(then nothing is left).");
    cmd.sub->add_option("DIR", options->dir, "the folder to write; it must not exist or be empty")
        ->type_name(FileValue)
        ->required();
    cmd.sub->add_option("--name", options->name,
                        "the node's name, in its library com.example.node.NAME, its target NAME_node and its "
                        "vendor section com.example.NAME (default: the folder's name)")
        ->type_name("NAME");
    cmd.action = [options] { return makeNode(*options); };
    return cmd;
}

} /* namespace chicli */
