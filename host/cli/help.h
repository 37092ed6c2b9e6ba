/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The help of every command, wrapped to the reader's width. CLI11 prints
 * descriptions and footers as given, so a line runs off a narrow terminal
 * and a man page; this formatter breaks them at spaces instead.
 */
#pragma once

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

namespace chicli {

/* The terminal's columns on standard output, else $COLUMNS, else 80. */
size_t helpWidth();

/* Each line of `text` broken at spaces to at most `width` columns (a longer word stays whole on its own line);
   the lines after a break start with `indent` spaces. */
std::string wrapText(const std::string& text, size_t width, size_t indent = 0);

class WrappingFormatter : public CLI::Formatter {
public:
    std::string make_description(const CLI::App* app) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_footer(const CLI::App* app) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_option_desc(const CLI::Option* opt) const override;

private:
    /* The columns a description beside the names has. */
    size_t descriptionWidth() const;
};

} /* namespace chicli */
