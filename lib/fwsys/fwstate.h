// Saved policy states: for every target host the compiled files of its
// policy, kept under one base name with the suffixes "ifs" (the policy name
// and the interface specifications), "fc", "ft", "lg", "set" (copies of the
// compiled files), "db" and "objects" (the database image). The local host's
// state is "local"; a remote host's is its official name. The directory
// "tmp" holds the state being installed, "state" the current ones, and
// "state/links.C" maps each remote host's addresses to its state.
//
// How a state is replaced without ever being half written:
//  - In "tmp" every file goes to a temporary name in the same directory, is
//    written, flushed and synced, and is renamed over its final name.
//  - In "state" a state lives in a directory of its own, ".BASE.XXXXXX",
//    named by the symbolic link "BASE.cur"; the files "BASE.SUFFIX" are
//    fixed symbolic links through it ("BASE.cur/BASE.SUFFIX"). A new state
//    is written complete into a new directory, synced, and switched in by
//    renaming a new "BASE.cur" link over the old one: one rename, so after
//    a crash at any moment the state is either the whole old set or the
//    whole new one. The old directory is removed afterwards; directories
//    left by a crash are removed by the next save of that base. Readers of
//    this module resolve "BASE.cur" once and read every file through that
//    directory, so a save running at the same time cannot mix two states.
//  - A state written by hand or by an older release as plain files is
//    taken over (moved into a directory and linked) before it is replaced.
//
// Base names and suffixes that come from outside (a received file set, a
// host name) are checked: a base has no '/', no "..", no control character
// and no leading '.'; a suffix is one of the seven. Anything else is
// refused with a message and nothing is written.
#pragma once

#include "fwsys/fwread.h"
#include "fwu/targets.h"

#include <cstdint>
#include <string>
#include <vector>

class fwset;

// Whether a name can be a state's base name, and a suffix a state's suffix.
int fw_state_name_ok(const char *base);
int fw_state_suffix_ok(const char *suffix);

// The full path of a state directory: "tmp" and "state" (and any other
// relative name) below the installation directory; an absolute one as it is.
std::string fw_state_dir(const char *dir);

// The official name of a host: for "localhost" this host's name; else the
// name the resolver gives the host's address (when that is a usable base
// name); else the name itself.
std::string fw_officialname(const char *host);

// Copies the compiled file policy.suffix (found by fwc_open in FWTMP or
// "tmp") to the file named base.suffix (base is a path), through a
// temporary file that is synced and renamed into place, with the source's
// access and modification times; with remove the source is deleted. 0, or
// -1 after "cannot open <%s>" or "cannot copy code file %s to %s".
int fw_copyfile(const char *policy, const char *base, const char *suffix, int remove);

// Saves a target's state in dir ("tmp" for a local load, "state" for a
// remote one): the base is "local" for a local target, else the host's
// official name (whose addresses are entered in the links file first).
// Writes base.ifs (the policy's name, then each of the target's interface
// specifications), copies of the policy's fc, ft, lg files and of its set
// file when it has one (deleting the compiled files afterwards with
// remove), and base.db and base.objects from the image when given. 0 or -1.
int fwstate_savefilter(const char *dir, const char *policy, const fw_target *target, int remove,
                       const fw_dbimage *image);

// Reads the local state of dir back: the load structure (its identity
// named after the policy), the database image when image is not null, and
// the interface specifications. Their number, or -1 ("Cannot get Security
// Policy from local: No State Saved" when there is no state, "Cannot get
// Security Policy from local" when it does not read).
int fwstate_getfilter(const char *dir, fw_loadp *load, fw_dbimage *image, std::vector<std::string> *ifs);

// Stores a received file set as the local state of dir. A file equal to
// the stored one is left alone ("No change in state: %s"), others replace it
// ("Save new state: %s"); files of the state that the set does not hold are
// removed. 0 or -1 (nothing written when any entry's suffix is refused).
int fwstate_savefiles(const char *dir, const fw_fileset &files);
// Stores one entry as base.suffix (base a path) in place; 0 or -1.
int fw_state_file(const char *base, const fw_fileent &entry);

// The file set of the state whose links-file member holds one of the
// addresses (network order; tried in order). 0 with *out filled, or -1
// ("Can not get state files").
int fwstate_getfiles(const std::vector<uint32_t> &addrs, fw_fileset *out);

// Stores a database image as the host's base.db and base.objects in
// "state": "local" for this host, else the state the links file names for
// the host's addresses (nothing is written when it names none). 0 or -1.
int fwstate_savedb(const fw_dbimage &image, const char *host);

// Ends an installation of the local state in "tmp": with commit its files
// become the local state in "state", without they are deleted. 0 or -1.
int fwstate_move(int commit);
// The same in the steps of an installation that must agree with the
// engine: fwstate_prepare writes the state of "tmp" complete into "state"
// without making it current (*gen names it) and notes it as pending with
// the identity id; fwstate_flip makes it current (one rename) and removes
// the note and "tmp"'s files; fwstate_abandon drops it. 0 or -1.
int fwstate_prepare(const fwid &id, std::string *gen);
int fwstate_flip(const std::string &gen);
void fwstate_abandon(const std::string &gen);
// After an installation was cut short: a pending state becomes current
// when running (the identity the engine runs) is the one it was noted with,
// else it is dropped; left-over state directories and "tmp" files are
// removed. With running null a pending state is left alone (-1).
int fwstate_recover(const fwid *running);

// The links file "links.C" in "state": fwstate_loadlinks returns a new set
// (an empty one when the file does not exist; the caller destroys it) or
// null when it cannot be read; fwstate_savelinks writes it through a synced
// temporary file ("Unable to write links file"); fwstate_createlinks enters
// a host under its official name with its object-database addresses, taking
// each address away from any other member ("Failed to create links").
fwset *fwstate_loadlinks();
int fwstate_savelinks(fwset *links);
int fwstate_createlinks(const char *host);

// Called at every step of a state save with the step's name; tests stop a
// writer there to show that a crash at any step leaves a complete state.
extern void (*fwstate_step_hook)(const char *step);
