// Named groups of server connections: a group is made the first time a
// connection is added to it, a connection may be in any number of groups, and
// a text can be sent to every member of every group whose name matches a mask.
//
// Groups refer to their connections without owning them: a member holds a
// std::weak_ptr, so a group never keeps a connection alive after its owner has
// let it go, and every write goes through a strong reference taken for that
// write alone. Members whose connection has gone are skipped and dropped.
//
// Lock order: the group list's lock before a group's member-list lock. No lock
// is held while an application handler runs or while a member is written to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kztWebSocket_Classes_Queues.h"

namespace kzt {

class TkztWSConnection;
class TkztWSServerGroups;
class TkztWSServerGroupItem;

using TkztWSConnectionRef = std::shared_ptr<TkztWSConnection>;

// Sender is the groups object; the connection is alive for the handler's run.
using TkztWSServerGroupClientAddedEvent = std::function<void(
    TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup, TkztWSConnection* aConnection)>;
using TkztWSServerGroupClientRemovedEvent = std::function<void(
    TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup, TkztWSConnection* aConnection)>;

// One member of a group, keyed by its connection's Guid.
class TkztWSServerGroupClientItem : public TkztQueueItemBase {
 public:
  // The connection, or none once its owner has let it go.
  TkztWSConnectionRef GetConnection() const { return FConnection.lock(); }
  // Also sets ID to the connection's Guid; set before the item joins a list.
  void SetConnection(const TkztWSConnectionRef& AValue);

 private:
  std::weak_ptr<TkztWSConnection> FConnection;  // set before the item is shared
};

using TkztWSServerGroupClientItemRef = std::shared_ptr<TkztWSServerGroupClientItem>;

// The members of one group, in the order they joined.
class TkztWSServerGroups_Clients : public TkztQueue {
 public:
  TkztWSServerGroups_Clients() { SetOwnObjects(true); }

  // The member at that position, or none outside the list.
  virtual TkztWSServerGroupClientItemRef GetClientByIndex(int Index);

  // Appends the connection unless a member has its Guid or it has disconnected;
  // True when appended. Members whose connection has gone are dropped first.
  bool AddClient(const TkztWSConnectionRef& AConnection);
  // Removes the member with that Guid; False when there was none.
  bool RemoveClient(const std::string& AGuid);
  // Strong references to the members' connections that can still be written
  // to, first to last; members whose connection has gone are dropped.
  void Snapshot(std::vector<TkztWSConnectionRef>& ATargets);
};

// One group; its ID is the group name, fixed when it is made.
class TkztWSServerGroupItem : public TkztQueueItemBase {
 public:
  TkztWSServerGroupItem(TkztWSServerGroups* AOwner, const std::string& AName);

  TkztWSServerGroups_Clients& GetClients() { return *FClients; }
  TkztWSServerGroups* GetOwner() const { return FOwner; }

  // Writes the text to every member as one text message, first to last; a
  // member whose write fails is skipped. Members are taken under the lock and
  // written to after it, so a stalled peer holds up no other thread.
  virtual void BroadCast(const std::string& aMessage);

  // Raised by the group; the groups object points them at itself.
  TkztWSServerGroupClientAddedEvent OnClientAdded;
  TkztWSServerGroupClientRemovedEvent OnClientRemoved;

 private:
  friend class TkztWSServerGroups;
  void DoClientAdded(TkztWSConnection* AConnection);
  void DoClientRemoved(TkztWSConnection* AConnection);

  TkztWSServerGroups* const FOwner;  // fixed; the owner outlives its groups
  const std::unique_ptr<TkztWSServerGroups_Clients> FClients;
};

using TkztWSServerGroupItemRef = std::shared_ptr<TkztWSServerGroupItem>;

// The server's groups. Any thread may call the operations; the events run on
// the calling thread after the lists' locks are released, and may call back
// into the groups.
class TkztWSServerGroups : public TkztQueue {
 public:
  TkztWSServerGroups() { SetOwnObjects(true); }

  // Adds the connection to the named group (made when absent; names compare
  // exactly). True, and OnClientAdded raised, when the connection was not yet
  // a member. A connection that has disconnected is never added: the check
  // and the append happen under the group list's lock, which Remove also
  // holds, so a connection marked Disconnected before its Remove can never be
  // left behind in a group.
  bool Add(const std::string& aGroupName, const TkztWSConnectionRef& aConnection);
  // The same for a connection held by a std::shared_ptr (all the library's
  // connections are); TkztWSException for one that is not.
  bool Add(const std::string& aGroupName, TkztWSConnection* aConnection);

  // Removes the connection from every group, groups last to first, then raises
  // OnClientRemoved for each group it left, in that order.
  void Remove(TkztWSConnection* aConnection);
  void Remove(const TkztWSConnectionRef& aConnection) { Remove(aConnection.get()); }
  // Removes the connection from the named group; True (and OnClientRemoved)
  // when it was a member.
  bool Remove(const std::string& aGroupName, TkztWSConnection* aConnection);
  bool Remove(const std::string& aGroupName, const TkztWSConnectionRef& aConnection) {
    return Remove(aGroupName, aConnection.get());
  }

  // Writes the text to the members of every group whose name matches the mask
  // ("*", "?", "[set]"; case-insensitive), groups last to first. A connection
  // in two matching groups receives the text once per group.
  void BroadCast(const std::string& aGroupMask, const std::string& aMessage);

  TkztWSServerGroupItemRef GetGroupByName(const std::string& aGroupName);
  virtual TkztWSServerGroupItemRef GetGroupByIndex(int Index);

  TkztWSServerGroupClientAddedEvent OnClientAdded;
  TkztWSServerGroupClientRemovedEvent OnClientRemoved;

 private:
  // The groups, last to first, whose name is AGroupName (all groups when
  // AAll) and which held the Guid, after removing it from them.
  std::vector<TkztWSServerGroupItemRef> RemoveFromGroups(const std::string& AGuid, bool AAll,
                                                         const std::string& AGroupName);
  // Raises OnClientRemoved for each group, in order; an exception of a
  // handler is passed on after the others have run.
  static void RaiseRemoved(const std::vector<TkztWSServerGroupItemRef>& AGroups,
                           TkztWSConnection* aConnection);

  // False until the first Add: Remove and BroadCast take no lock before then.
  std::atomic<bool> FInitialized{false};
};

}  // namespace kzt
