// Realistic listings for the benchmarks: the same bytes for the same size and seed.
//
// The shape is that of a real disc catalogue: three header lines, a column heading, then records
// of file name, size, date and description, each followed by 0 to 12 continuation lines of 31
// blanks, "| " and more description (the text from column 33); every line ends in CR LF. A listing
// ends at the first record boundary at or after the size asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velnorak::bench {

// Hands the listing to `sink` in blocks of about a mebibyte.
void generate_listing(std::uint64_t size, std::uint64_t seed,
                      const std::function<bool(std::string_view)>& sink);

// The whole listing in memory.
std::string generate_listing(std::uint64_t size, std::uint64_t seed);

}  // namespace velnorak::bench
