// Listings converted to standard output, one after another, as `velnorak --join` asks.
#pragma once

#include <span>

namespace velnorak::batch {

// Converts each of `files` ("-" for standard input) in turn to standard output, or standard input
// when none is given; returns the command's exit status: 1 when any failed, else 0.
int join_listings(std::span<const char* const> files);

}  // namespace velnorak::batch
