/*
 * Moves message bytes between the client's frames and gRPC's byte buffers without interpreting
 * them. Outgoing bytes are copied into a new slice and swapped into gRPC's buffer. Incoming
 * responses go through `assign`, and an oversized one still reports OK, leaving `too_large` for
 * the call frame to check.
 */
#include "orvix-dev/client/transport/call/grpc_frame.h"

namespace orvix_dev::client::vcs {

void ResponseFrame::assign(grpc::ByteBuffer& buffer) {
  received_ = true;
  size_ = buffer.Length();
  slice_ = grpc::Slice();
  // Needs `size_` set first: 4194304 bytes are kept, 4194305 leave an empty payload.
  if (!too_large()) {
    // Fails when the message came in several pieces; the fallback then copies them into one.
    if (!buffer.TrySingleSlice(&slice_).ok()) {
      if (!buffer.DumpToSingleSlice(&slice_).ok()) slice_ = grpc::Slice();
    }
  }
  buffer.Clear();
}

void ResponseFrame::reset() {
  slice_ = grpc::Slice();
  size_ = 0;
  received_ = false;
}

}  // namespace orvix_dev::client::vcs

namespace grpc {

using orvix_dev::client::vcs::RequestFrame;
using orvix_dev::client::vcs::ResponseFrame;

Status SerializationTraits<RequestFrame, void>::Serialize(const RequestFrame& frame, ByteBuffer* buffer, bool* own_buffer) {
  // Copies the bytes, so gRPC's buffer doesn't depend on the frame's vector.
  Slice slice(frame.bytes.data(), frame.bytes.size());
  ByteBuffer out(&slice, 1);
  buffer->Swap(&out);
  *own_buffer = true;
  return Status::OK;
}

Status SerializationTraits<RequestFrame, void>::Deserialize(ByteBuffer* buffer, RequestFrame* frame) {
  frame->bytes.clear();
  Slice slice;
  if (buffer->DumpToSingleSlice(&slice).ok()) frame->bytes.assign(slice.begin(), slice.end());
  buffer->Clear();
  return Status::OK;
}

Status SerializationTraits<ResponseFrame, void>::Serialize(const ResponseFrame& frame, ByteBuffer* buffer, bool* own_buffer) {
  const auto payload = frame.payload();
  Slice slice(payload.data(), payload.size());
  ByteBuffer out(&slice, 1);
  buffer->Swap(&out);
  *own_buffer = true;
  return Status::OK;
}

Status SerializationTraits<ResponseFrame, void>::Deserialize(ByteBuffer* buffer, ResponseFrame* frame) {
  frame->assign(*buffer);
  return Status::OK;
}

}  // namespace grpc
