// INF files as SetupAPI reads them: sections, keys, fields, quoted text, line continuation,
// comments, %strings% substitution, ANSI and UTF-16LE files.
#pragma once

namespace quilo {}  // filled in with the INF reader
