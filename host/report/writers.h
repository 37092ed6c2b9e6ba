/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The session's outputs: an aligned table for people, CSV and JSON lines
 * with the same columns for programs, and the summary. Each goes to an
 * OutFile, which names its file and the reason of the first failed write.
 */
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "host/model/result.h"

namespace chisim {

/* A buffered output that remembers the first write error, with the file it concerns. */
class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile&)            = delete;
    OutFile& operator=(const OutFile&) = delete;

    /* Creates or truncates `path`. False, with "cannot write PATH: reason" in `error`. */
    bool open(const std::string& path, std::string& error);
    /* Writes to a descriptor the caller keeps open, such as standard output. */
    void attach(int fd, const std::string& name);

    bool isOpen() const { return m_fd >= 0; }
    int  fd() const { return m_fd; }

    void write(const char* data, size_t bytes);
    void puts(const char* text);
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /* Writes the buffer out; false once any write failed. */
    bool flush();
    /* Flushes, and for an opened file closes it; false once any write or the close failed. */
    bool close();

    bool failed() const { return m_errno != 0; }
    /* The reader of a pipe went away, as `| head` does once it has its lines. */
    bool readerGone() const { return m_errno == EPIPE; }
    /* "cannot write PATH: No space left on device". */
    std::string error() const;

private:
    void drain();
    void writeAll(const char* data, size_t bytes);

    int         m_fd    = -1;
    bool        m_owned = false;
    int         m_errno = 0;
    std::string m_name;
    size_t      m_used = 0;
    char        m_buffer[1 << 16];
};

/* A command whose standard output was a pipe its reader closed ends quietly with this, as other tools do. */
constexpr int ExitReaderGone = 128 + SIGPIPE;

/* Names a failed output's file and reason on standard error as `who`: PATH: reason, and gives the exit
   status: 2, or ExitReaderGone without a word for a reader that went away. */
int writeFailed(const OutFile& out, const char* who = "chi-node-host");

/*
 * For code that prints with stdio: standard output goes through `out` while this lives, so its first write
 * error is kept with the reason like any OutFile's. Flushes and puts the old stream back when it goes.
 */
class StdoutThrough {
public:
    explicit StdoutThrough(OutFile& out);
    ~StdoutThrough();
    StdoutThrough(const StdoutThrough&)            = delete;
    StdoutThrough& operator=(const StdoutThrough&) = delete;

private:
    std::FILE* m_saved;
};

/* Whether two paths name one file: the same inode, or for a file not made yet the same folder and name once
   every symbolic link is followed. False when either is empty, and for /dev/null, which takes any number. */
bool sameFile(const std::string& a, const std::string& b);

/* An option or input and the path it names. */
struct NamedPath {
    const char*        name;
    const std::string* path;
};
/* The first output that names an input's file or another output's, as "--a and --b name the same file PATH";
   empty when none does. Inputs are not compared with each other; "-" is standard input among the inputs and
   standard output among the outputs. */
std::string outputClash(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs = {});

enum class TableMode {
    All,    /* every frame */
    Changes, /* a frame whose kind differs from the frame before, and every stuck, failed or mismatched one */
    None,
};

/*
 * The columns a scenario's declared outputs add to the CSV and the JSON lines, after the built-in ones:
 * each number of each output, its size as written back, and the expectations the frame missed.
 */
class DeclaredColumns {
public:
    explicit DeclaredColumns(const DeclaredSet* declared = nullptr) : m_declared(declared) {}
    bool any() const { return m_declared != nullptr && !m_declared->empty(); }
    void csvHeader(OutFile& out) const;
    void csv(OutFile& out, const FrameResult& r) const;
    void jsonl(OutFile& out, const FrameResult& r) const;
    /* The tags the frame's first call reported missing, by their names in the scenario: "gain+roi", "-" for none. */
    std::string dependsOn(const FrameResult& r) const;
    /* " scaledCrop=0,0,960,540" for each output, for the table. */
    std::string table(const FrameResult& r) const;

private:
    /* Number k of output o as written back; false when the node wrote nothing that holds it. */
    bool number(const FrameResult& r, size_t o, unsigned k, std::string& text) const;

    const DeclaredSet* m_declared;
};

class TableWriter {
public:
    /* `device`: a column for the device's outcome, shown when the scenario records one. This node's columns
       (adjust to crop after) are left out for another node's tags, unless its model is asked for. */
    TableWriter(OutFile& out, TableMode mode, bool device = false, const DeclaredSet* declared = nullptr)
        : m_out(out), m_mode(mode), m_device(device), m_declared(declared),
          m_nodeColumns(declared == nullptr || declared->empty() || declared->modelCheck)
    {
    }
    void header();
    void frame(const FrameResult& r);

private:
    OutFile&    m_out;
    TableMode   m_mode;
    bool        m_device;
    DeclaredColumns m_declared;
    bool        m_nodeColumns;
    bool        m_havePrevious = false;
    FrameResult m_previous;
};

class CsvWriter {
public:
    explicit CsvWriter(OutFile& out, const DeclaredSet* declared = nullptr) : m_out(out), m_declared(declared) {}
    void header();
    void frame(const FrameResult& r);

private:
    OutFile&        m_out;
    DeclaredColumns m_declared;
};

class JsonlWriter {
public:
    explicit JsonlWriter(OutFile& out, const DeclaredSet* declared = nullptr) : m_out(out), m_declared(declared) {}
    void frame(const FrameResult& r);

private:
    OutFile&        m_out;
    DeclaredColumns m_declared;
};

/* The totals, and a line on how the run stopped when it did not reach its end. */
void writeSummary(OutFile& out, const Summary& s);


/* Text for a terminal: control characters as \xNN, never raw. */
std::string escapeControls(const std::string& text);

} /* namespace chisim */
