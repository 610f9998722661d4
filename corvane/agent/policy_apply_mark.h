// Crash safety of policy application. Before the modules are brought to a policy, the mark
// config/policy.applying records which policy that is; it is removed once they have been. A
// start that finds the mark knows the last run ended while modules started on that policy (a
// module crashed on it), so it does not apply that policy again: it goes back to the policy
// that ran before, and remembers the failed one (id and MD5, in config/policyid) so that the
// server's next "syncpolicy" for it is refused until the server sends another policy.
#pragma once

#include <string>

// Where the policy being applied came from: the fall-back differs when it ends the agent.
enum class PolicySource {
  kDownloaded,  // a new policy from the server: back to the last one that applied
  kStored,      // the policy that ran before (or its last-success copy): start without one
};

struct PolicyApplyMark {
  std::wstring id;
  std::wstring md5;
  PolicySource source = PolicySource::kStored;
};

class PolicyApplyMarkFile {
 public:
  // binDir with a trailing '/'.
  explicit PolicyApplyMarkFile(const std::wstring& binDir);

  // False (logged) when the mark could not be written: the policy is then not applied.
  bool Write(const PolicyApplyMark& mark) const;
  // True with *mark when a mark is there.
  bool Read(PolicyApplyMark* mark) const;
  void Remove() const;

  // The failed policy recorded in config/policyid (empty when none).
  void ReadFailed(std::wstring* id, std::wstring* md5) const;
  void WriteFailed(const std::wstring& id, const std::wstring& md5) const;

  const std::wstring& path() const { return path_; }

 private:
  const std::wstring path_;
  const std::wstring policyIdPath_;
};

// A policy id the agent accepts: no control characters (which would break config/policyid's
// lines and the log's).
bool IsValidPolicyId(const std::wstring& id);
