/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The node's log statement.
 *
 * Each statement stands inline at its call site: a gate on the platform's
 * switch table, then the Android log (only when g_enableSystemLog is exactly
 * 1) and always the platform sink ChiLog::LogSystem. Both sinks get the
 * format and the values, never a formatted line. A closed gate costs one
 * load and one bit test; nothing else is evaluated.
 *
 * The message values are evaluated once per sink, so they must be free of
 * side effects.
 *
 * The sinks and switches belong to the host process; the node library
 * leaves them undefined and the dynamic loader resolves them.
 */
#pragma once

#include <cstdint>
#include <cstring>

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

class ChiLog {
public:
    static void LogSystem(const char* levelTag, const char* levelLetter, const char* group,
                          const char* fileName, const char* functionName, int32_t line,
                          const char* format, ...) __attribute__((format(printf, 7, 8)));
};

/* One mask per level, indexed by the level's mask entry; at least 7 entries. */
extern uint32_t g_enableChxLogs[];
/* Exactly 1 adds the Android copy of every line that passes the gate. */
extern int32_t g_enableSystemLog;

#define CHI_LOG_ANDROID_TAG "ChiX"
#define CHI_LOG_GROUP_TAG   "[ChiNode]"
/* Bit 11 of a level's mask entry enables the node's group at that level. */
#define CHI_LOG_GROUP_BIT   0x800u

/* The level table: mask entry, level tag, level letter, Android priority. */
#define CHI_LOG_LEVEL_ERROR_ENTRY    0
#define CHI_LOG_LEVEL_ERROR_TAG      "[ERROR]"
#define CHI_LOG_LEVEL_ERROR_LETTER   "E"
#define CHI_LOG_LEVEL_ERROR_PRIO     6

#define CHI_LOG_LEVEL_WARN_ENTRY     1
#define CHI_LOG_LEVEL_WARN_TAG       "[ WARN]"
#define CHI_LOG_LEVEL_WARN_LETTER    "W"
#define CHI_LOG_LEVEL_WARN_PRIO      5

#define CHI_LOG_LEVEL_INFO_ENTRY     4
#define CHI_LOG_LEVEL_INFO_TAG       "[ INFO]"
#define CHI_LOG_LEVEL_INFO_LETTER    "I"
#define CHI_LOG_LEVEL_INFO_PRIO      4

/* Verbose goes to the Android log at the Info priority on purpose. */
#define CHI_LOG_LEVEL_VERBOSE_ENTRY  6
#define CHI_LOG_LEVEL_VERBOSE_TAG    "[VERBOSE]"
#define CHI_LOG_LEVEL_VERBOSE_LETTER "V"
#define CHI_LOG_LEVEL_VERBOSE_PRIO   4

/* The text after the last '/', or the whole path when it has none. */
static inline const char* ChiLogFileBaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/*
 * FUNCTION is the function-name text of the line: the enclosing function's
 * bare name, or the name of the step a helper carries out on its behalf.
 */
#define CHI_LOG_STATEMENT_IN(LEVEL, FUNCTION, fmt, ...)                                          \
    do {                                                                                         \
        if ((g_enableChxLogs[CHI_LOG_LEVEL_##LEVEL##_ENTRY] & CHI_LOG_GROUP_BIT) != 0) {          \
            if (g_enableSystemLog == 1) {                                                        \
                __android_log_print(CHI_LOG_LEVEL_##LEVEL##_PRIO, CHI_LOG_ANDROID_TAG,           \
                                    CHI_LOG_LEVEL_##LEVEL##_TAG "%s %s:%d %s() " fmt "\n",       \
                                    CHI_LOG_GROUP_TAG, ChiLogFileBaseName(__FILE__), __LINE__,   \
                                    FUNCTION, ##__VA_ARGS__);                                    \
            }                                                                                    \
            ChiLog::LogSystem(CHI_LOG_LEVEL_##LEVEL##_TAG, CHI_LOG_LEVEL_##LEVEL##_LETTER,       \
                              CHI_LOG_GROUP_TAG, ChiLogFileBaseName(__FILE__), FUNCTION,         \
                              __LINE__, fmt, ##__VA_ARGS__);                                     \
        }                                                                                        \
    } while (0)

#define CHI_LOG_STATEMENT(LEVEL, fmt, ...) CHI_LOG_STATEMENT_IN(LEVEL, __func__, fmt, ##__VA_ARGS__)

#define CHI_LOG_ERROR(fmt, ...)   CHI_LOG_STATEMENT(ERROR, fmt, ##__VA_ARGS__)
#define CHI_LOG_WARN(fmt, ...)    CHI_LOG_STATEMENT(WARN, fmt, ##__VA_ARGS__)
#define CHI_LOG_INFO(fmt, ...)    CHI_LOG_STATEMENT(INFO, fmt, ##__VA_ARGS__)
#define CHI_LOG_VERBOSE(fmt, ...) CHI_LOG_STATEMENT(VERBOSE, fmt, ##__VA_ARGS__)
