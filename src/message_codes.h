// Message codes of the client protocol, the codes that clients use among
// themselves, the enumerations carried in messages, and the code -> name table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Codes of the server protocol: the first int of every message body between a
// client and the server.
namespace codes {
inline constexpr int32_t Login = 1;
inline constexpr int32_t SetWaitPort = 2;
inline constexpr int32_t GetPeerAddress = 3;
inline constexpr int32_t UserExists = 5;
inline constexpr int32_t AddUser = 6;
inline constexpr int32_t GetUserStatus = 7;
inline constexpr int32_t SayChatroom = 13;
inline constexpr int32_t JoinRoom = 14;
inline constexpr int32_t LeaveRoom = 15;
inline constexpr int32_t UserJoinedRoom = 16;
inline constexpr int32_t UserLeftRoom = 17;
inline constexpr int32_t ConnectToPeer = 18;
inline constexpr int32_t MessageUser = 22;
inline constexpr int32_t MessageAcked = 23;
inline constexpr int32_t FileSearch = 26;
inline constexpr int32_t SetStatus = 28;
inline constexpr int32_t ServerPing = 32;
inline constexpr int32_t SendSpeed = 34;
inline constexpr int32_t SharedFoldersFiles = 35;
inline constexpr int32_t GetUserStats = 36;
inline constexpr int32_t QueuedDownloads = 40;
inline constexpr int32_t Relogged = 41;
inline constexpr int32_t AddThingILike = 51;
inline constexpr int32_t RemoveThingILike = 52;
inline constexpr int32_t GetRecommendations = 54;
inline constexpr int32_t GlobalRecommendations = 56;
inline constexpr int32_t PlaceInLineResponse = 60;
inline constexpr int32_t RoomAdded = 62;
inline constexpr int32_t RoomRemoved = 63;
inline constexpr int32_t RoomList = 64;
inline constexpr int32_t ExactFileSearch = 65;
inline constexpr int32_t AdminMessage = 66;
inline constexpr int32_t GlobalUserList = 67;
inline constexpr int32_t TunneledMessage = 68;
inline constexpr int32_t PrivilegedUsers = 69;
inline constexpr int32_t HaveNoParent = 71;
inline constexpr int32_t ParentInactivityTimeout = 86;
inline constexpr int32_t SearchInactivityTimeout = 87;
inline constexpr int32_t MinParentsInCache = 88;
inline constexpr int32_t DistribAliveInterval = 90;
inline constexpr int32_t AddToPrivileged = 91;
inline constexpr int32_t CheckPrivileges = 92;
inline constexpr int32_t SearchRequest = 93;
inline constexpr int32_t NetInfo = 102;
inline constexpr int32_t WishlistSearch = 103;
inline constexpr int32_t WishlistInterval = 104;
inline constexpr int32_t SimilarUsers = 110;
inline constexpr int32_t ItemRecommendations = 111;
inline constexpr int32_t ItemSimilarUsers = 112;
inline constexpr int32_t RoomTicker = 113;
inline constexpr int32_t RoomTickerAdd = 114;
inline constexpr int32_t RoomTickerRemove = 115;
inline constexpr int32_t SetRoomTicker = 116;
inline constexpr int32_t AddThingIHate = 117;
inline constexpr int32_t RemoveThingIHate = 118;
inline constexpr int32_t PrivilegedUsersZ = 120;
inline constexpr int32_t UserPrivileges = 122;
inline constexpr int32_t GivePrivileges = 123;
inline constexpr int32_t CantConnectToPeer = 1001;
inline constexpr int32_t ServerInfo = 1789;
}  // namespace codes

// Codes of the peer-to-peer protocol that clients speak among themselves. They
// reuse numbers of the server protocol in a separate numbering; the server never
// reads or writes them.
namespace peer_codes {
inline constexpr int32_t GetSharedFileList = 4;
inline constexpr int32_t SharedFileList = 5;
inline constexpr int32_t FileSearchResult = 9;
inline constexpr int32_t UserInfoRequest = 15;
inline constexpr int32_t UserInfoReply = 16;
inline constexpr int32_t FolderContentsRequest = 36;
inline constexpr int32_t FolderContentsResponse = 37;
inline constexpr int32_t TransferRequest = 40;
inline constexpr int32_t TransferResponse = 41;
inline constexpr int32_t PlaceholdUpload = 42;
inline constexpr int32_t QueueUpload = 43;
inline constexpr int32_t PlaceInQueue = 44;
inline constexpr int32_t UploadFailed = 46;
inline constexpr int32_t QueueFailed = 50;
inline constexpr int32_t PlaceInQueueRequest = 51;
}  // namespace peer_codes

// A user's presence, carried as an int. Unknown is never sent.
enum Status : int32_t { Unknown = -1, Offline = 0, Away = 1, Online = 2 };

// The direction of a peer transfer.
enum Transfer : int32_t { Download = 0, Upload = 1 };

// Printable name of each server-protocol code, indexed by code (0 to 1789):
// the constant's name at the codes above, the empty string everywhere else.
// Peer-to-peer names are not in it.
extern const std::array<std::string_view, 1790> message_name;
