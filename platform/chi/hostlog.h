/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Host-side log sinks for Linux hosts.
 *
 * This library defines what the node library leaves undefined for logging:
 * __android_log_print, ChiLog::LogSystem, g_enableChxLogs and
 * g_enableSystemLog. A host links it (never the node) and it must be loaded
 * before the node library is opened.
 *
 * Every line becomes a LogRecord. By default records are written as readable
 * lines to stderr; a host may send them to a file, or take them itself.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chilog.h"

namespace chihost {

enum class LogSink {
    Android, /* __android_log_print */
    System,  /* ChiLog::LogSystem */
};

struct LogRecord {
    LogSink     sink = LogSink::System;
    /* Android sink only. */
    int         priority = 0;
    std::string androidTag;
    /* System sink only. */
    std::string levelTag;
    std::string levelLetter;
    std::string group;
    std::string fileName;
    std::string functionName;
    int32_t     line = 0;
    /* Both sinks: the format exactly as passed, and the text it formats to. */
    std::string format;
    std::string text;
};

using LogHandler = std::function<void(const LogRecord&)>;

/* Hands every record to `handler` instead of the writer; an empty one restores the writer. */
void setLogHandler(LogHandler handler);
/* With `reuse`, each thread fills one record for every line, its strings keeping their room: no allocation a
   line, for a process that logs every line of a long run. Off by default: the room kept would count as memory
   the node's calls hold. */
void reuseLogRecords(bool reuse);

/* Where the writer puts its lines; stderr until set. The stream stays the caller's. */
void setLogStream(std::FILE* stream);

/* Opens (truncates) `path` for the writer. False, with the writer unchanged, on failure. */
bool setLogFile(const std::string& path);

/* The writer's line for a record: logcat-like for the Android copy, each line of a message with line breaks under
   the same head. No newline at the end. */
std::string formatLogLine(const LogRecord& record);

/* Mask entries of the node's levels in g_enableChxLogs. */
enum LogLevelEntry : unsigned {
    LogEntryError   = 0,
    LogEntryWarning = 1,
    LogEntryInfo    = 4,
    LogEntryVerbose = 6,
};

/* Number of entries the host's g_enableChxLogs holds. */
constexpr unsigned LogMaskEntries = 8;

/* Sets or clears the group bit (bit 11) of one entry. */
void setNodeLogLevel(LogLevelEntry entry, bool enabled);

/* Collects every record while it lives; restores the writer when it goes. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&)            = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    /* Records of one sink whose format contains `needle`. */
    std::vector<LogRecord> find(LogSink sink, const std::string& needle) const;
    void clear();

private:
    mutable std::mutex     m_mutex;
    std::vector<LogRecord> m_records;
};

} /* namespace chihost */
