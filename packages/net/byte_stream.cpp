/*
 * Fills the whole buffer by calling readSome repeatedly until every byte has arrived or a read
 * fails.
 */
#include "packages/net/byte_stream.h"

namespace calvex::net {

Status ByteStream::readFull(const Context& ctx, MutableBytes buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = readSome(ctx, buf.subspan(got));
    if (!n) {
      if (got > 0 && is(n.error(), kErrEOF)) return fail(Error(kErrUnexpectedEOF));
      return fail(n.error());
    }
    got += *n;
  }
  return ok();
}

}  // namespace calvex::net
