/* SPDX-License-Identifier: Apache-2.0 */
/* Where a test puts its files: under $TMPDIR (else /tmp), and gone with the test, also when it fails. */
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace chitest {

/* A fresh folder, removed with everything in it when this goes. */
class ScratchDir {
public:
    ScratchDir()
    {
        const char* root = std::getenv("TMPDIR");
        std::string path = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/chitestXXXXXX";
        if (mkdtemp(path.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot make a folder like " + path);
        }
        m_path = path;
    }

    ~ScratchDir()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }

    ScratchDir(ScratchDir&& other) noexcept : m_path(std::exchange(other.m_path, std::string())) {}
    ScratchDir(const ScratchDir&)            = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ScratchDir& operator=(ScratchDir&&)      = delete;

    const std::string& path() const { return m_path; }

    /* The folder wherever a path is asked for, and `dir + "/name"` for a file in it. */
    operator const std::string&() const { return m_path; }

private:
    std::string m_path;
};

inline std::string operator+(const ScratchDir& dir, const std::string& tail)
{
    return dir.path() + tail;
}

} /* namespace chitest */
