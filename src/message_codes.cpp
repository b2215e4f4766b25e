/*
 * Turns a list of code and name pairs into a table indexed by code, so that finding a name takes
 * one array access. The work is done during compilation: build_names starts from an array of empty
 * names, writes each listed name at its code, and the result becomes the constant message_name. A
 * new server code needs its constant in the header and a pair in the list here. Peer codes stay
 * out, since they reuse the same numbers.
 */
#include "message_codes.h"

#include <cstddef>
#include <utility>

namespace {

// Built at compile time: every index empty except the named server codes.
constexpr std::array<std::string_view, 1790> build_names() {
  // A code left out of this list still compiles and has the empty name. Of two pairs with the same
  // code, the later one wins.
  constexpr std::pair<int32_t, std::string_view> named[] = {
      {codes::Login, "Login"},
      {codes::SetWaitPort, "SetWaitPort"},
      {codes::GetPeerAddress, "GetPeerAddress"},
      {codes::UserExists, "UserExists"},
      {codes::AddUser, "AddUser"},
      {codes::GetUserStatus, "GetUserStatus"},
      {codes::SayChatroom, "SayChatroom"},
      {codes::JoinRoom, "JoinRoom"},
      {codes::LeaveRoom, "LeaveRoom"},
      {codes::UserJoinedRoom, "UserJoinedRoom"},
      {codes::UserLeftRoom, "UserLeftRoom"},
      {codes::ConnectToPeer, "ConnectToPeer"},
      {codes::MessageUser, "MessageUser"},
      {codes::MessageAcked, "MessageAcked"},
      {codes::FileSearch, "FileSearch"},
      {codes::SetStatus, "SetStatus"},
      {codes::ServerPing, "ServerPing"},
      {codes::SendSpeed, "SendSpeed"},
      {codes::SharedFoldersFiles, "SharedFoldersFiles"},
      {codes::GetUserStats, "GetUserStats"},
      {codes::QueuedDownloads, "QueuedDownloads"},
      {codes::Relogged, "Relogged"},
      {codes::AddThingILike, "AddThingILike"},
      {codes::RemoveThingILike, "RemoveThingILike"},
      {codes::GetRecommendations, "GetRecommendations"},
      {codes::GlobalRecommendations, "GlobalRecommendations"},
      {codes::PlaceInLineResponse, "PlaceInLineResponse"},
      {codes::RoomAdded, "RoomAdded"},
      {codes::RoomRemoved, "RoomRemoved"},
      {codes::RoomList, "RoomList"},
      {codes::ExactFileSearch, "ExactFileSearch"},
      {codes::AdminMessage, "AdminMessage"},
      {codes::GlobalUserList, "GlobalUserList"},
      {codes::TunneledMessage, "TunneledMessage"},
      {codes::PrivilegedUsers, "PrivilegedUsers"},
      {codes::HaveNoParent, "HaveNoParent"},
      {codes::ParentInactivityTimeout, "ParentInactivityTimeout"},
      {codes::SearchInactivityTimeout, "SearchInactivityTimeout"},
      {codes::MinParentsInCache, "MinParentsInCache"},
      {codes::DistribAliveInterval, "DistribAliveInterval"},
      {codes::AddToPrivileged, "AddToPrivileged"},
      {codes::CheckPrivileges, "CheckPrivileges"},
      {codes::SearchRequest, "SearchRequest"},
      {codes::NetInfo, "NetInfo"},
      {codes::WishlistSearch, "WishlistSearch"},
      {codes::WishlistInterval, "WishlistInterval"},
      {codes::SimilarUsers, "SimilarUsers"},
      {codes::ItemRecommendations, "ItemRecommendations"},
      {codes::ItemSimilarUsers, "ItemSimilarUsers"},
      {codes::RoomTicker, "RoomTicker"},
      {codes::RoomTickerAdd, "RoomTickerAdd"},
      {codes::RoomTickerRemove, "RoomTickerRemove"},
      {codes::SetRoomTicker, "SetRoomTicker"},
      {codes::AddThingIHate, "AddThingIHate"},
      {codes::RemoveThingIHate, "RemoveThingIHate"},
      {codes::PrivilegedUsersZ, "PrivilegedUsersZ"},
      {codes::UserPrivileges, "UserPrivileges"},
      {codes::GivePrivileges, "GivePrivileges"},
      {codes::CantConnectToPeer, "CantConnectToPeer"},
      {codes::ServerInfo, "ServerInfo"},
  };
  std::array<std::string_view, 1790> names{};
  // The highest code is 1789 (ServerInfo), hence the size 1790. A code outside 0 to 1789 stops the
  // build, because an out-of-range index cannot be part of a constant expression.
  for (const auto& [c, n] : named) names[static_cast<std::size_t>(c)] = n;
  return names;
}

}  // namespace

// constinit rules out a value worked out at startup, so other static initialisers can read the
// table. Indexing with [] checks nothing: bound a received code first.
constinit const std::array<std::string_view, 1790> message_name = build_names();
