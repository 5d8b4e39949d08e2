/*
 * Keeps named groups of connections and sends a text to the members of one group or of the groups
 * whose names match a mask. The group list and each group's member list have their own lock, and
 * code that needs both takes the group list's first. Add creates a group on first use and enters
 * the connection under its GUID; Remove takes that GUID out again. Broadcasts copy their targets
 * under the locks and write afterwards, and the added and removed events are likewise raised once
 * the locks are released, so a handler may call back into the groups.
 */
#include "server/kztWebSocket_Server_Groups.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes.h"

namespace kzt {

namespace {

using Guard = std::lock_guard<TkztCriticalSection>;

// A connection that has started to go away takes no new membership and no
// further messages.
bool IsGone(const TkztWSConnection& AConnection) {
  return AConnection.Disconnected.load() || AConnection.IsFreed();
}

// An item of another type counts as dead too, so AddClient clears it out along with members whose
// connection no longer exists.
bool IsDeadMember(const TkztQueueItemRef& AItem) {
  auto member = std::dynamic_pointer_cast<TkztWSServerGroupClientItem>(AItem);
  return !member || !member->GetConnection();
}

// Writes outside every group lock: one peer's failing or stalled write never
// stops the others, nor holds up other threads' group operations.
void WriteToEach(const std::vector<TkztWSConnectionRef>& ATargets, const std::string& AMessage) {
  for (const TkztWSConnectionRef& connection : ATargets) {
    if (IsGone(*connection)) continue;
    try {
      connection->WriteData(AMessage, 0, stmNone);
    } catch (...) {
      // A failed write concerns that peer alone; its own read path closes it.
    }
  }
}

}  // namespace

// --- TkztWSServerGroupClientItem ---

void TkztWSServerGroupClientItem::SetConnection(const TkztWSConnectionRef& AValue) {
  FConnection = AValue;
  // The GUID is copied into ID so that duplicate checks and removal can match a member without
  // reaching its connection; a null connection leaves the ID empty.
  ID = AValue ? AValue->GetGuid() : std::string();
}

// --- TkztWSServerGroups_Clients ---

TkztWSServerGroupClientItemRef TkztWSServerGroups_Clients::GetClientByIndex(int Index) {
  return std::dynamic_pointer_cast<TkztWSServerGroupClientItem>(GetItemByIndex(Index));
}

// Returns false for a connection that is going away or is already a member. The same walk that
// looks for a duplicate purges dead members on its way, without raising a removed event for them.
bool TkztWSServerGroups_Clients::AddClient(const TkztWSConnectionRef& AConnection) {
  const std::string guid = AConnection->GetGuid();
  TkztQueueItems dropped;  // let go after the lock
  Guard guard(FLock);
  // The group list's Add tests this before it waits for the locks; the connection may have started
  // to go away since, so it is tested again here.
  if (IsGone(*AConnection)) return false;
  for (auto it = FItems.begin(); it != FItems.end();) {
    if (IsDeadMember(*it)) {
      dropped.push_back(std::move(*it));
      it = FItems.erase(it);
    } else if ((*it)->GetID() == guid) {
      return false;
    } else {
      ++it;
    }
  }
  auto member = std::make_shared<TkztWSServerGroupClientItem>();
  member->SetConnection(AConnection);
  FItems.push_back(std::move(member));
  return true;
}

bool TkztWSServerGroups_Clients::RemoveClient(const std::string& AGuid) {
  // Also takes the list's lock; the removed item is let go after it.
  return DeleteItem(std::string_view(AGuid));
}

// Appends the members that can still be written to; the shared references keep those connections
// alive until the caller has finished writing.
void TkztWSServerGroups_Clients::Snapshot(std::vector<TkztWSConnectionRef>& ATargets) {
  // Declared before the guard and therefore destroyed after it: the purged items are released when
  // the lock is no longer held.
  TkztQueueItems dropped;
  Guard guard(FLock);
  for (auto it = FItems.begin(); it != FItems.end();) {
    auto member = std::dynamic_pointer_cast<TkztWSServerGroupClientItem>(*it);
    TkztWSConnectionRef connection = member ? member->GetConnection() : nullptr;
    if (!connection) {
      dropped.push_back(std::move(*it));
      it = FItems.erase(it);
      continue;
    }
    // A connection that is going away but still exists is skipped, not erased, so a later Remove
    // still finds it and raises the removed event.
    if (!IsGone(*connection)) ATargets.push_back(std::move(connection));
    ++it;
  }
}

// --- TkztWSServerGroupItem ---

TkztWSServerGroupItem::TkztWSServerGroupItem(TkztWSServerGroups* AOwner, const std::string& AName)
    : FOwner(AOwner), FClients(std::make_unique<TkztWSServerGroups_Clients>()) {
  ID = AName;
}

void TkztWSServerGroupItem::BroadCast(const std::string& aMessage) {
  std::vector<TkztWSConnectionRef> targets;
  FClients->Snapshot(targets);
  WriteToEach(targets, aMessage);
}

void TkztWSServerGroupItem::DoClientAdded(TkztWSConnection* AConnection) {
  if (OnClientAdded) OnClientAdded(FOwner, this, AConnection);
}

void TkztWSServerGroupItem::DoClientRemoved(TkztWSConnection* AConnection) {
  if (OnClientRemoved) OnClientRemoved(FOwner, this, AConnection);
}

// --- TkztWSServerGroups ---

bool TkztWSServerGroups::Add(const std::string& aGroupName, TkztWSConnection* aConnection) {
  if (!aConnection) return false;
  // Recovers shared ownership from the raw pointer; it fails for an object that no shared_ptr owns
  // or whose last one has already let go.
  TkztWSConnectionRef connection = aConnection->weak_from_this().lock();
  if (!connection)
    throw TkztWSException("A connection joins a group only while a shared_ptr holds it.");
  return Add(aGroupName, connection);
}

bool TkztWSServerGroups::Add(const std::string& aGroupName,
                             const TkztWSConnectionRef& aConnection) {
  if (!aConnection || IsGone(*aConnection)) return false;
  // Set before the group list is touched: Remove and BroadCast return early without locking while
  // it is false.
  FInitialized.store(true);
  TkztWSServerGroupItemRef group;
  bool added = false;
  {
    // The group list's lock is held across the membership check and the
    // append, so an Add cannot slip in between a Remove and the
    // disconnection it belongs to.
    Guard guard(FLock);
    for (const TkztQueueItemRef& item : FItems)
      if (item->GetID() == aGroupName) {
        group = std::dynamic_pointer_cast<TkztWSServerGroupItem>(item);
        if (group) break;
      }
    if (!group) {
      group = std::make_shared<TkztWSServerGroupItem>(this, aGroupName);
      // Forwards to the list's own handler, looked up when the event is raised, so a handler
      // assigned after the group was created is still called.
      group->OnClientAdded = [](TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                                TkztWSConnection* aClient) {
        if (Sender->OnClientAdded) Sender->OnClientAdded(Sender, aGroup, aClient);
      };
      group->OnClientRemoved = [](TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                                  TkztWSConnection* aClient) {
        if (Sender->OnClientRemoved) Sender->OnClientRemoved(Sender, aGroup, aClient);
      };
      // The group joins the list before the member is accepted, so a new group stays even when
      // AddClient then refuses the connection.
      FItems.push_back(group);
    }
    added = group->GetClients().AddClient(aConnection);
  }
  // Runs after the lock's scope has ended. If the handler throws, the exception reaches the caller
  // but the membership stands.
  if (added) group->DoClientAdded(aConnection.get());
  return added;
}

// Takes the GUID out of all groups, or of the one named, and returns the groups that really held
// it, newest first. Raising the events is left to the caller, since the list's lock is held here.
std::vector<TkztWSServerGroupItemRef> TkztWSServerGroups::RemoveFromGroups(
    const std::string& AGuid, bool AAll, const std::string& AGroupName) {
  std::vector<TkztWSServerGroupItemRef> left;
  Guard guard(FLock);
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) {
    if (!AAll && (*it)->GetID() != AGroupName) continue;
    auto group = std::dynamic_pointer_cast<TkztWSServerGroupItem>(*it);
    if (group && group->GetClients().RemoveClient(AGuid)) left.push_back(std::move(group));
    // Ends at the named group whether or not the GUID was in it; an empty result then makes Remove
    // return false.
    if (!AAll && group) break;
  }
  return left;
}

void TkztWSServerGroups::RaiseRemoved(const std::vector<TkztWSServerGroupItemRef>& AGroups,
                                      TkztWSConnection* aConnection) {
  // One throwing handler must not keep the remaining groups from raising their event. With three
  // groups whose first and second handlers throw, all three are called and the first exception is
  // rethrown at the end.
  std::exception_ptr first;
  for (const TkztWSServerGroupItemRef& group : AGroups) {
    try {
      group->DoClientRemoved(aConnection);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void TkztWSServerGroups::Remove(TkztWSConnection* aConnection) {
  if (!aConnection || !FInitialized.load()) return;
  RaiseRemoved(RemoveFromGroups(aConnection->GetGuid(), true, std::string()), aConnection);
}

bool TkztWSServerGroups::Remove(const std::string& aGroupName, TkztWSConnection* aConnection) {
  if (!aConnection || !FInitialized.load()) return false;
  const auto left = RemoveFromGroups(aConnection->GetGuid(), false, aGroupName);
  RaiseRemoved(left, aConnection);
  return !left.empty();
}

// Groups are served one after another without merging their members: a connection in two matching
// groups gets the message twice.
void TkztWSServerGroups::BroadCast(const std::string& aGroupMask, const std::string& aMessage) {
  if (!FInitialized.load()) return;
  std::vector<TkztWSServerGroupItemRef> matching;
  {
    Guard guard(FLock);
    for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
      if (kztMatchesMask((*it)->GetID(), aGroupMask))
        if (auto group = std::dynamic_pointer_cast<TkztWSServerGroupItem>(*it))
          matching.push_back(std::move(group));
  }
  // Each group takes its members under its own lock and writes after it.
  for (const TkztWSServerGroupItemRef& group : matching) group->BroadCast(aMessage);
}

// Compares the whole name, not a mask. The returned reference keeps the group alive after the lock
// is released; nullptr means there is no such group.
TkztWSServerGroupItemRef TkztWSServerGroups::GetGroupByName(const std::string& aGroupName) {
  Guard guard(FLock);
  for (const TkztQueueItemRef& item : FItems)
    if (item->GetID() == aGroupName)
      if (auto group = std::dynamic_pointer_cast<TkztWSServerGroupItem>(item)) return group;
  return nullptr;
}

TkztWSServerGroupItemRef TkztWSServerGroups::GetGroupByIndex(int Index) {
  return std::dynamic_pointer_cast<TkztWSServerGroupItem>(GetItemByIndex(Index));
}

}  // namespace kzt
