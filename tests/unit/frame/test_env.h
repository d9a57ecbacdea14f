// Test helpers: setting environment variables portably, and scratch folders of exact lengths.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "platform/os.h"

namespace test_env {

inline void set(const char *name, const std::string &value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void unset(const char *name) {
#ifdef _WIN32
    _putenv_s(name, ""); // an empty value removes the variable
#else
    unsetenv(name);
#endif
}

inline std::optional<std::string> get(const char *name) {
    const char *v = std::getenv(name);
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

// Restores a variable to its value at construction when the scope ends.
class saved_var {
  public:
    explicit saved_var(const char *name) : name_(name), value_(get(name)) {}
    ~saved_var() {
        if (value_)
            set(name_, *value_);
        else
            unset(name_);
    }
    saved_var(const saved_var &) = delete;
    saved_var &operator=(const saved_var &) = delete;

  private:
    const char *name_;
    std::optional<std::string> value_;
};

// A fresh, empty folder under the system's temporary folder, removed with its content at the
// end of the scope.
class scratch_dir {
  public:
    scratch_dir() {
        static unsigned counter = 0;
        std::filesystem::path base = std::filesystem::temp_directory_path();
        path_ = (base / ("quillet-unit-" + std::to_string(os_current_pid()) + "-" +
                         std::to_string(++counter)))
                    .string();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        std::filesystem::create_directories(path_);
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }

    // Creates (and returns) a folder below this one whose full path is exactly `length`
    // characters long, built from nested components so that none exceeds the name limit.
    // Returns the empty string when the length cannot be reached or the folder not created.
    std::string nested_of_length(std::size_t length) const {
        std::string p = path_;
        if (p.size() + 2 > length)
            return std::string();
        while (p.size() < length) {
            std::size_t remaining = length - p.size();
            std::size_t take = remaining < 101 ? remaining : 101; // separator + up to 100
            if (remaining - take == 1)
                --take; // never leave room for a separator alone
            p += OS_PATH_SEP;
            p.append(take - 1, 'd');
        }
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        if (ec || !std::filesystem::is_directory(p))
            return std::string();
        return p;
    }

  private:
    std::string path_;
};

inline bool file_exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline bool dir_is_empty(const std::string &path) {
    std::error_code ec;
    return std::filesystem::is_empty(path, ec) && !ec;
}

} // namespace test_env
