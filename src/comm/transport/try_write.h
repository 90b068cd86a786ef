// What became of a message written without waiting for the link.
#pragma once

namespace vq {

enum class TVqTryWrite {
  kSent,     // the whole message went
  kNotSent,  // nothing went: no room, another writer at work, or a link that cannot be
             // written without waiting
  kPartial,  // part went; the link holds the rest, which its owner's finishing call or the
             // next write of any thread sends before anything else
};

}  // namespace vq
