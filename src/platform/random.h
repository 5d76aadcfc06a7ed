// Random bytes from the kernel's generator.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace korvane::platform {

// Fills the buffer from getrandom(2); fails with `io` only if the kernel refuses.
Status fill_random(void* buffer, std::size_t size);

// A random UUID version 4 in lower-case hyphenated form (36 characters).
Result<std::string> random_uuid_v4();

// `count` random bytes as lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t count);

}  // namespace korvane::platform
