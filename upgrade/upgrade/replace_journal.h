// The replacement journal: the plan of an update run's file changes, written to disk before the
// first of them, so that a run killed at any instant can be undone by the next one.
//
// A run keeps the journal from its first download to its end:
//   download  the temporary files the downloads write (nothing installed is touched yet);
//   replace   every target with its temporary and backup name, written before the first
//             target changes: a run found in this phase is rolled back;
//   done      the temporaries still to delete once the targets are all in place.
// A target is swapped in without ever being missing: its backup is made as a second name of
// the old file (a hard link), then the new file is renamed over it; where the file system has
// no hard links the old file is renamed to its backup first. So after a kill each target holds
// its old or its new content, and the names that exist tell which.
//
// The journal is "update/replace.journal" in the installation folder, written whole (synced,
// renamed into place). Its paths are relative to the installation folder, so an installation
// that was moved or copied is recovered all the same.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace upgrade {

// Where the journal lies, relative to the installation folder (the host looks for it too).
inline constexpr wchar_t kReplaceJournalName[] = L"update/replace.journal";
// The largest journal read back (one line per file of an update).
constexpr size_t kMaxJournalBytes = 8u << 20;

struct JournalEntry {
  // kTemporary: a downloaded file that is only to be deleted. kReplace: target gets temp's
  // content; its old content (when it existed) stays under backup until the run is done.
  enum class Kind { kTemporary, kReplace };
  Kind kind = Kind::kTemporary;
  bool existed = false;  // kReplace: the target was there when the plan was made
  std::wstring target;   // all relative to the installation folder, '/' separated
  std::wstring temp;
  std::wstring backup;
};

struct ReplaceJournal {
  enum class Phase { kDownload, kReplace, kDone };
  Phase phase = Phase::kDownload;
  std::vector<JournalEntry> entries;
};

// The text form: a header line, one line per entry (fields separated by tabs, with "\\",
// "\t", "\n", "\r" escaped) and a closing "end" line.
std::string FormatJournal(const ReplaceJournal& journal);
// False for anything but a whole journal of this version whose paths all stay inside the
// installation folder.
bool ParseJournal(std::string_view text, ReplaceJournal* journal);

// Writes the journal of the installation in Context() durably. False after logging.
bool WriteJournal(const ReplaceJournal& journal);
// Removes it (no journal is fine). False after logging.
bool RemoveJournal();

// Puts one kReplace entry's target back to its previous content, as far as the names that
// exist say it was changed, and logs what it did. A target that did not exist before keeps its
// new content. False when a rename failed.
bool UndoEntry(const JournalEntry& entry);
// Deletes an entry's temporary file and what a killed download of it left behind.
void RemoveTemporary(const JournalEntry& entry);

// Run at start-up, under the updater's lock: rolls back the replacement of a run that was
// killed, deletes its temporary files and removes its journal, and removes the work files a
// killed run leaves besides (cut-short downloads of the lists, a half-written journal or
// version record). True when there was nothing to do or everything was undone; false (the
// journal stays) when the journal cannot be read or a target could not be put back. Logs what
// it finds and does.
bool RecoverInterruptedUpdate();

// The backups the journal of an unfinished replacement still needs (absolute paths): the
// clean-up of old backups must leave them.
std::set<std::wstring> BackupsNamedByJournal();

}  // namespace upgrade
