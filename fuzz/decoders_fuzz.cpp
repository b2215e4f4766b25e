// Fuzz target for the message decoders: the first 4 bytes of the input pick a
// code (little-endian), the rest is the body after the code. Every class of
// that code, client and server side, decodes the body; decoding must never
// crash, read outside the body or allocate beyond it. The decoded member table
// and login reply are encoded again, which walks the encoders over whatever
// the decoders produced.
//
// fuzz/run builds and runs it (`fuzz/run decoders`); the decoders' error lines
// are silenced by -close_fd_mask=3, failure reports still show.
// clang-format off
// fuzz-sources: src/messages.cpp src/message_codes.cpp src/defines.cpp src/basics.cpp
// fuzz-libs: -lcrypto
// fuzz-flags: -close_fd_mask=3
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "basics.h"
#include "message_codes.h"
#include "messages.h"

namespace {

// Decodes the body as M when M is sent under `code` and can be decoded.
template <class M>
void decode_as(int32_t code, std::string_view body) {
  if constexpr (std::is_constructible_v<M, InStream>) {
    if (code == M::wire_code) M m(InStream{body});
  }
}

template <class... M>
void decode_as_each(int32_t code, std::string_view body) {
  (decode_as<M>(code, body), ...);
}

void decode(int32_t code, std::string_view body) {
  // Every message class; each picks itself by its own code.
  decode_as_each<
      ULogin, USetWaitPort, UGetPeerAddress, UUserExists, UAddUser, UGetUserStatus, UConnectToPeer,
      UMessageUser, UMessageAcked, UFileSearch, USetStatus, USendSpeed, USharedFoldersFiles,
      UGetUserStats, UAdminMessage, UCantConnectToPeer, SLogin, SGetPeerAddress, SUserExists,
      SAddUser, SGetUserStatus, SConnectToPeer, SMessageUser, SFileSearch, SServerPing,
      SGetUserStats, SRelogged, SAdminMessage, SCantConnectToPeer, SServerInfo, USayChatroom,
      UJoinRoom, ULeaveRoom, USetRoomTicker, SSayChatroom, SJoinRoom, SLeaveRoom, SUserJoinedRoom,
      SUserLeftRoom, SRoomAdded, SRoomRemoved, SRoomList, SRoomTicker, SRoomTickerAdd,
      SRoomTickerRemove, UAddThingILike, URemoveThingILike, UAddThingIHate, URemoveThingIHate,
      UGetItemRecommendations, UItemSimilarUsers, UAddToPrivileged, UUserPrivileges,
      UGivePrivileges, SGetRecommendations, SGetGlobalRecommendations, SSimilarUsers,
      SGetItemRecommendations, SItemSimilarUsers, SCheckPrivileges, SUserPrivileges>(code, body);
  if (code == SLogin::wire_code) {
    SLogin m(InStream{body});
    SLogin again(m.success, m.message, m.ip, m.message);
  } else if (code == SJoinRoom::wire_code) {
    SJoinRoom m(InStream{body});
    SJoinRoom again(m.room, m.users, m.statuses, m.speeds, m.download_numbers, m.somethings,
                    m.shared_files, m.shared_folders, m.slots_full);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto* bytes = reinterpret_cast<const char*>(data);
  decode(read_le32(bytes), std::string_view(bytes + 4, size - 4));
  return 0;
}
