/* SPDX-License-Identifier: Apache-2.0 */
#include "chi/hostlog.h"

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "chi/chilog.h"

/* The platform switches; all levels off until the host turns them on. */
static_assert(chihost::LogMaskEntries >= 7, "the node reads entries up to 6");
uint32_t g_enableChxLogs[chihost::LogMaskEntries] = {};
int32_t  g_enableSystemLog                        = 0;

namespace chihost {

namespace {

// The mutex guards the other three members. `ownedFile` is either null or the same pointer as
// `stream`, so closing it never closes a stream the caller passed in.
struct SinkState {
    std::mutex mutex;
    LogHandler handler;
    std::FILE* stream    = nullptr; /* null: stderr */
    std::FILE* ownedFile = nullptr;
};

// Relaxed order is enough: the flag guards no other data, and a line that reads the old value
// still gets a usable record.
std::atomic<bool> g_reuseRecords{ false };

/* The thread's kept record, made on first use only: its making registers its destructor, an allocation of its own.
   A handler cannot log from inside deliver (its lock is held), so nothing overwrites it in use. */
LogRecord& keptRecord()
{
    thread_local LogRecord kept;
    return kept;
}

SinkState& state()
{
    // Built on the first call, so a line logged from another library's static constructor already
    // finds a working mutex.
    static SinkState s;
    return s;
}

/* Marked as printf wrappers, so that a compiler checks their callers instead of them. Into `out`, whose room is
   kept; formatted once into a buffer that holds any usual line, and only a longer one again. */
__attribute__((format(printf, 2, 0))) void vformatInto(std::string& out, const char* format, va_list args)
{
    out.clear();
    if (format == nullptr) {
        return;
    }
    char    buf[512];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass takes a copy and leaves `args`
    // intact for a second.
    va_copy(copy, args);
    const int needed = std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    if (needed <= 0) {
        return;
    }
    // `needed` leaves out the terminator: 511 characters still fit the 512 bytes, while 512 were
    // cut short and are formatted again.
    if (static_cast<size_t>(needed) < sizeof(buf)) {
        out.assign(buf, static_cast<size_t>(needed));
        return;
    }
    // One extra byte for the terminator vsnprintf writes: for 600 characters the string grows to
    // 601, then drops back to 600.
    out.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(needed));
}

__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args)
{
    std::string out;
    vformatInto(out, format, args);
    return out;
}

std::string orEmpty(const char* s)
{
    return s != nullptr ? std::string(s) : std::string();
}

void deliver(const LogRecord& record)
{
    SinkState& s = state();
    // Held through the handler or the write, so records go out one at a time. A handler that calls
    // one of the setters here would block on its own lock.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handler) {
        s.handler(record);
        return;
    }
    std::FILE* out = s.stream != nullptr ? s.stream : stderr;
    std::fprintf(out, "%s\n", formatLogLine(record).c_str());
    std::fflush(out);
}

char priorityLetter(int priority)
{
    // The priority is the index: 4 gives 'I', 7 gives 'F', and 9 falls outside and gives '?'.
    static const char letters[] = "??VDIWEF";
    return (priority >= 0 && priority <= 7) ? letters[priority] : '?';
}

} /* namespace */

void reuseLogRecords(bool reuse)
{
    g_reuseRecords.store(reuse, std::memory_order_relaxed);
}

void setLogHandler(LogHandler handler)
{
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handler = std::move(handler);
}

void setLogStream(std::FILE* stream)
{
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Closed under the lock, so no other thread can be halfway through writing a line to it.
    if (s.ownedFile != nullptr) {
        std::fclose(s.ownedFile);
        s.ownedFile = nullptr;
    }
    s.stream = stream;
}

bool setLogFile(const std::string& path)
{
    // Opened before the lock is taken and the old file closed, so a failure returns with nothing
    // changed.
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ownedFile != nullptr) {
        std::fclose(s.ownedFile);
    }
    s.ownedFile = file;
    s.stream    = file;
    return true;
}

std::string formatLogLine(const LogRecord& record)
{
    // A record carries no time or thread, so both are taken here. They fit the logged line only if
    // this runs on the logging thread at once, as it does from `deliver`.
    struct timeval tv = {};
    gettimeofday(&tv, nullptr);
    struct tm local = {};
    localtime_r(&tv.tv_sec, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%02d-%02d %02d:%02d:%02d.%03ld", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    const long pid = static_cast<long>(getpid());
    const long tid = static_cast<long>(syscall(SYS_gettid));

    std::string text = record.text;
    // Without this a message ending in a line break would add a line holding nothing but the head.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    char head[160];
    if (record.sink == LogSink::Android) {
        std::snprintf(head, sizeof(head), "%s %5ld %5ld %c %-8s: ", stamp, pid, tid,
                      priorityLetter(record.priority), record.androidTag.c_str());
    } else {
        std::snprintf(head, sizeof(head), "%s %5ld %5ld %s CHI     : ", stamp, pid, tid,
                      record.levelLetter.c_str());
        // These fields become part of the text, so in a message of several lines only the first
        // shows them; the rest get the head alone.
        text = record.levelTag + record.group + " " + record.fileName + ":" + std::to_string(record.line) + " " +
               record.functionName + "() " + text;
    }
    /* As logcat prints a message with line breaks: every line under the message's head. */
    std::string out;
    size_t      from = 0;
    // For "a\nb" the loop appends the head and "a\n" and moves `from` to 2; the return then adds
    // the head and "b". An empty text gives the head alone.
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.append(head).append(text, from, nl + 1 - from);
        from = nl + 1;
    }
    return out.append(head).append(text, from, std::string::npos);
}

void setNodeLogLevel(LogLevelEntry entry, bool enabled)
{
    if (entry >= LogMaskEntries) {
        return;
    }
    if (enabled) {
        g_enableChxLogs[entry] |= CHI_LOG_GROUP_BIT;
    } else {
        g_enableChxLogs[entry] &= ~CHI_LOG_GROUP_BIT;
    }
}

LogCapture::LogCapture()
{
    // Replaces whatever handler was set and does not remember it: when a nested capture ends,
    // records go to the writer, not to the outer capture.
    setLogHandler([this](const LogRecord& record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy is needed, as the record may be the thread's kept one, which its next line
        // overwrites.
        m_records.push_back(record);
    });
}

LogCapture::~LogCapture()
{
    // Waits for the sink lock, so no handler call is still using the members when they are
    // destroyed after this body.
    setLogHandler(nullptr);
}

std::vector<LogRecord> LogCapture::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<LogRecord> LogCapture::find(LogSink sink, const std::string& needle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LogRecord> out;
    for (const LogRecord& r : m_records) {
        // Matches the format, not the formatted text: "frame %d" is found, "frame 7" is not. An
        // empty needle matches each record of the sink.
        if (r.sink == sink && r.format.find(needle) != std::string::npos) {
            out.push_back(r);
        }
    }
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

} /* namespace chihost */

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
{
    // Always a new record; the reuse switch affects only `LogSystem`.
    chihost::LogRecord record;
    record.sink       = chihost::LogSink::Android;
    record.priority   = priority;
    record.androidTag = chihost::orEmpty(tag);
    record.format     = chihost::orEmpty(format);
    va_list args;
    va_start(args, format);
    record.text = chihost::vformat(format, args);
    va_end(args);
    chihost::deliver(record);
    return static_cast<int>(record.text.size());
}

void ChiLog::LogSystem(const char* levelTag, const char* levelLetter, const char* group,
                       const char* fileName, const char* functionName, int32_t line,
                       const char* format, ...)
{
    chihost::LogRecord  fresh;
    chihost::LogRecord& record = chihost::g_reuseRecords.load(std::memory_order_relaxed) ? chihost::keptRecord() : fresh;
    // Assigning keeps the string's room. With a kept record each system field must be set on every
    // call, or it would show the previous line's value.
    auto set = [](std::string& field, const char* s) { field.assign(s != nullptr ? s : ""); };
    record.sink = chihost::LogSink::System;
    set(record.levelTag, levelTag);
    set(record.levelLetter, levelLetter);
    set(record.group, group);
    set(record.fileName, fileName);
    set(record.functionName, functionName);
    record.line = line;
    set(record.format, format);
    va_list args;
    va_start(args, format);
    chihost::vformatInto(record.text, format, args);
    va_end(args);
    chihost::deliver(record);
}
