// Fuzz target for the message decoders: the first 4 bytes of the input pick a
// code (little-endian), the rest is the body after the code. Every class of
// that code, client and server side, decodes the body; decoding must never
// crash, read outside the body or allocate beyond it. The decoded member table
// and login reply are encoded again, which walks the encoders over whatever
// the decoders produced.
//
// fuzz/run builds and runs it (`fuzz/run decoders`); the decoders' error lines
// are silenced by -close_fd_mask=3, failure reports still show.
// fuzz-sources: src/messages.cpp src/message_codes.cpp src/defines.cpp
// fuzz-libs: -lcrypto
// fuzz-flags: -close_fd_mask=3
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message_codes.h"
#include "messages.h"

namespace {

template <class... M>
void decode_all(std::string_view body) {
  (M(InStream{body}), ...);
}

void decode(int32_t code, std::string_view body) {
  switch (code) {
    case codes::Login: {
      decode_all<ULogin>(body);
      SLogin m(InStream{body});
      SLogin again(m.success, m.message, m.ip, m.message);
      break;
    }
    case codes::SetWaitPort:
      decode_all<USetWaitPort>(body);
      break;
    case codes::GetPeerAddress:
      decode_all<UGetPeerAddress, SGetPeerAddress>(body);
      break;
    case codes::UserExists:
      decode_all<UUserExists, SUserExists>(body);
      break;
    case codes::AddUser:
      decode_all<UAddUser, SAddUser>(body);
      break;
    case codes::GetUserStatus:
      decode_all<UGetUserStatus, SGetUserStatus>(body);
      break;
    case codes::SayChatroom:
      decode_all<USayChatroom, SSayChatroom>(body);
      break;
    case codes::JoinRoom: {
      decode_all<UJoinRoom>(body);
      SJoinRoom m(InStream{body});
      SJoinRoom again(m.room, m.users, m.statuses, m.speeds, m.download_numbers, m.somethings,
                      m.shared_files, m.shared_folders, m.slots_full);
      break;
    }
    case codes::LeaveRoom:
      decode_all<ULeaveRoom, SLeaveRoom>(body);
      break;
    case codes::UserJoinedRoom:
      decode_all<SUserJoinedRoom>(body);
      break;
    case codes::UserLeftRoom:
      decode_all<SUserLeftRoom>(body);
      break;
    case codes::ConnectToPeer:
      decode_all<UConnectToPeer, SConnectToPeer>(body);
      break;
    case codes::MessageUser:
      decode_all<UMessageUser, SMessageUser>(body);
      break;
    case codes::MessageAcked:
      decode_all<UMessageAcked>(body);
      break;
    case codes::FileSearch:
      decode_all<UFileSearch, SFileSearch>(body);
      break;
    case codes::SetStatus:
      decode_all<USetStatus>(body);
      break;
    case codes::SendSpeed:
      decode_all<USendSpeed>(body);
      break;
    case codes::SharedFoldersFiles:
      decode_all<USharedFoldersFiles>(body);
      break;
    case codes::GetUserStats:
      decode_all<UGetUserStats, SGetUserStats>(body);
      break;
    case codes::AddThingILike:
      decode_all<UAddThingILike>(body);
      break;
    case codes::RemoveThingILike:
      decode_all<URemoveThingILike>(body);
      break;
    case codes::GetRecommendations:
      decode_all<SGetRecommendations>(body);
      break;
    case codes::GlobalRecommendations:
      decode_all<SGetGlobalRecommendations>(body);
      break;
    case codes::RoomAdded:
      decode_all<SRoomAdded>(body);
      break;
    case codes::RoomRemoved:
      decode_all<SRoomRemoved>(body);
      break;
    case codes::RoomList:
      decode_all<SRoomList>(body);
      break;
    case codes::AdminMessage:
      decode_all<UAdminMessage, SAdminMessage>(body);
      break;
    case codes::AddToPrivileged:
      decode_all<UAddToPrivileged>(body);
      break;
    case codes::CheckPrivileges:
      decode_all<SCheckPrivileges>(body);
      break;
    case codes::SimilarUsers:
      decode_all<SSimilarUsers>(body);
      break;
    case codes::ItemRecommendations:
      decode_all<UGetItemRecommendations, SGetItemRecommendations>(body);
      break;
    case codes::ItemSimilarUsers:
      decode_all<UItemSimilarUsers, SItemSimilarUsers>(body);
      break;
    case codes::RoomTicker:
      decode_all<SRoomTicker>(body);
      break;
    case codes::RoomTickerAdd:
      decode_all<SRoomTickerAdd>(body);
      break;
    case codes::RoomTickerRemove:
      decode_all<SRoomTickerRemove>(body);
      break;
    case codes::SetRoomTicker:
      decode_all<USetRoomTicker>(body);
      break;
    case codes::AddThingIHate:
      decode_all<UAddThingIHate>(body);
      break;
    case codes::RemoveThingIHate:
      decode_all<URemoveThingIHate>(body);
      break;
    case codes::UserPrivileges:
      decode_all<UUserPrivileges, SUserPrivileges>(body);
      break;
    case codes::GivePrivileges:
      decode_all<UGivePrivileges>(body);
      break;
    case codes::CantConnectToPeer:
      decode_all<UCantConnectToPeer, SCantConnectToPeer>(body);
      break;
    case codes::ServerInfo:
      decode_all<SServerInfo>(body);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t u = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                     (static_cast<uint32_t>(data[2]) << 16) |
                     (static_cast<uint32_t>(data[3]) << 24);
  decode(static_cast<int32_t>(u),
         std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));
  return 0;
}
