#pragma once
#include <string_view>

// The smallest member of `c`'s simple case folding orbit: two code points fold to the same
// value exactly when they are equal under simple Unicode case folding.
char32_t foldRune(char32_t c);

// Simple-case-folding equality of two UTF-8 texts (bad bytes compare as U+FFFD).
bool equalFold(std::string_view a, std::string_view b);
