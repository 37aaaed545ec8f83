#pragma once

// Internal to vcs-proto sources: defines the public encoded_len/encode pair of a message from its
// `write_body(S&, const T&)` template.

#include "vcs-proto/wire/wire_writer.h"

#define VCS_PROTO_DEFINE_ENCODE(T)            \
  std::size_t encoded_len(const T& m) {       \
    SizeSink size;                            \
    write_body(size, m);                      \
    return size.len();                        \
  }                                           \
  void encode(const T& m, Bytes& out) {       \
    out.reserve(out.size() + encoded_len(m)); \
    BufferSink sink(out);                     \
    write_body(sink, m);                      \
  }
