/*
 * Prints the processor registers saved in a signal's user context, with the register set chosen at
 * compile time by architecture. WriteRegisters casts the handler's untyped pointer and passes one
 * register after another to Line, which appends to the caller's writer and keeps no state of its
 * own.
 */
#include "base/include/snapshot/dump_registers.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace snapshot {
namespace {

void Line(SignalSafeWriter* out, const char* name, uint64_t value) {
  out->Text("  ");
  out->Text(name);
  out->Text(" ");
  // Default width pads to 16 digits: 0x1F becomes 0x000000000000001F, so the values line up.
  out->Hex(value);
  out->Text("\n");
}

}  // namespace

void WriteRegisters(const void* ucontext, SignalSafeWriter* out) {
  if (ucontext == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  // Built from constants, so the table needs no initialisation at run time inside the signal
  // handler.
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP},    {"rbp", REG_RBP}, {"rax", REG_RAX},
      {"rbx", REG_RBX}, {"rcx", REG_RCX},    {"rdx", REG_RDX}, {"rsi", REG_RSI},
      {"rdi", REG_RDI}, {"r8", REG_R8},      {"r9", REG_R9},   {"r10", REG_R10},
      {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
      {"cr2", REG_CR2},
  };
  for (const auto& r : kRegisters) {
    // gregs holds signed values; the cast keeps the bits, so -1 prints as sixteen F digits.
    Line(out, r.name, static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index]));
  }
#elif defined(__aarch64__)
  static const char* const kNames[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                       "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                       "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                       "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
  Line(out, "pc", uc->uc_mcontext.pc);
  Line(out, "sp", uc->uc_mcontext.sp);
  Line(out, "pstate", uc->uc_mcontext.pstate);
  // The bound must match kNames: x0 to x30 make 31.
  for (int i = 0; i < 31; ++i) Line(out, kNames[i], uc->uc_mcontext.regs[i]);
#else
  (void)uc;
  out->Text("  (not recorded on this architecture)\n");
#endif
}

}  // namespace snapshot
