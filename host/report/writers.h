/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The session's outputs: an aligned table for people, CSV and JSON lines
 * with the same columns for programs, and the summary.
 */
#pragma once

#include <cstdio>
#include <string>

#include "runner.h"

namespace chisim {

enum class TableMode {
    All,    /* every frame */
    Changes, /* a frame whose kind differs from the frame before, and every stuck, failed or mismatched one */
    None,
};

class TableWriter {
public:
    TableWriter(std::FILE* out, TableMode mode) : m_out(out), m_mode(mode) {}
    void header();
    void frame(const FrameResult& r);

private:
    std::FILE* m_out;
    TableMode  m_mode;
    bool       m_havePrevious = false;
    FrameResult m_previous;
};

class CsvWriter {
public:
    explicit CsvWriter(std::FILE* out) : m_out(out) {}
    void header();
    void frame(const FrameResult& r);

private:
    std::FILE* m_out;
};

class JsonlWriter {
public:
    explicit JsonlWriter(std::FILE* out) : m_out(out) {}
    void frame(const FrameResult& r);

private:
    std::FILE* m_out;
};

void writeSummary(std::FILE* out, const Summary& s);

/* The column names, in order, shared by the CSV header and the JSON keys. */
const char* const* columnNames(size_t& count);

} /* namespace chisim */
