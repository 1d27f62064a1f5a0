// PE images: the resource tree read, the fixed file version of the version resource, and an
// image written back with resources replaced or deleted.
#pragma once

namespace quilo {}  // filled in with the PE reader and writer
