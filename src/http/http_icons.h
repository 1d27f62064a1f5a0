// The four built-in images of the HTTP server: the favicon (an icon file) and the three
// GIF pictures of the HTML listing. Drawn here as character maps and encoded at first use.
#pragma once

#include <cstdint>
#include <string_view>

namespace quilo {

// Bytes of the built-in resource at path ("/favicon.ico", "/~imgUpFolder", "/~imgFolder",
// "/~imgFile"; exact, case-sensitive), or an empty view for any other path.
std::string_view http_builtin_image(std::string_view path);

// Sizes of the four images in bytes.
constexpr size_t kFaviconSize = 1150;
constexpr size_t kImgUpFolderSize = 578;
constexpr size_t kImgFolderSize = 562;
constexpr size_t kImgFileSize = 97;

}  // namespace quilo
