// Under the thread sanitizer: the system's gRPC (with its upb message runtime), Abseil, OpenSSL
// and RocksDB are not instrumented, so their own synchronisation is invisible and every hand-off
// through them reads as a race. Reports whose stacks run through them are suppressed; races in our
// own code stay reported. libupb's and OpenSSL's only visible accesses are the libc calls they make
// (memcpy and the like on buffers gRPC hands over), so those calls are ignored; a received payload's
// memory, released through gRPC's slices, is reused without a visible hand-off. Linked into every
// test binary that talks gRPC.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "called_from_lib:libupb.so\n"
         "called_from_lib:libcrypto.so\n"
         "called_from_lib:libssl.so\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         "race:libabsl_\n"
         "race:grpc::internal::\n"
         // The callback reactors' inline bodies read the stream that libgrpc completes on its
         // own threads: the hand-off to the step that drops the reactor runs through libgrpc.
         "race:grpc::ClientBidiReactor\n"
         "race:grpc::ByteBuffer\n"
         "race:grpc::Slice\n"
         "race:grpc_byte_buffer_destroy\n"
         "race:grpc_event_engine::\n"
         "called_from_lib:librocksdb.so\n"
         "race:rocksdb::\n";
}
#endif
