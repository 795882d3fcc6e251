#pragma once

// Who owns the places a run works in, and a run as root becoming that owner.
// Every owner is taken from an open descriptor, never from a name looked up again.

#include <string>

#include "failure/run_error.hpp"
#include "platform/descriptor.hpp"
#include "platform/errors.hpp"

namespace quilldex {

// Who owns a file or a directory, as its open descriptor said, and which one.
struct Owner {
  unsigned user = 0;
  unsigned group = 0;
  Subject of{};
};

// The user whose rights the run works with: after a switch, the owner's.
unsigned currentUserId();
// A user as a line names one: "user bbs (1000)", or "user 1000" where the
// passwd database does not know the number.
std::string userName(unsigned user);

// True where `user` may write `file` by its mode: as its owner, as one of its
// group, or as anyone; root may write any. Access lists are not looked at.
bool mayWrite(unsigned user, const FileIdentity& file);

// The owner of an open directory, from its descriptor.
Owner ownerOf(int directory, CallSite site);

// The owner of the directory the run was started in.
Owner currentDirectoryOwner(CallSite site = CallSite::current());

// A run as root takes the identity of `owner` for the rest of the run, unless
// that is root too: in a place that another user controls, root's rights must
// never be lent to what that user planted. The user's groups come from the
// passwd database where it knows the user, else the run has `owner`'s group
// alone. Root cannot be taken back afterwards, and a switch that did not take
// ends the run. A run that is not root's is left as it is.
void actAsOwner(Owner owner, CallSite site = CallSite::current());

}  // namespace quilldex
