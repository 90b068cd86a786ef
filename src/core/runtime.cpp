/*
 * Brackets a program's run: the start settles OpenSSL's exit behaviour before the process-wide
 * values, and the end closes the debug log, then runs the steps gathered in one locked list.
 */
#include "core/runtime.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "core/debug_log.h"

namespace vq {
namespace {

struct DoneStepList {
  std::mutex lock;
  std::vector<SysUtilsDoneStep> steps;
};

DoneStepList& DoneSteps() {
  static DoneStepList* list = new DoneStepList();  // outlives static destruction
  return *list;
}

}  // namespace

void SkipOpenSslExitCleanup() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

void SysUtilsInit(TVqProgramType program_type) {
  SkipOpenSslExitCleanup();
  InitProgramInfo(program_type);
}

void SysUtilsDone() {
  StopDebugLog();
  std::vector<SysUtilsDoneStep> steps;
  {
    // Copied so that no lock is held while steps run: a step may register another without
    // dead-lock, though this call won't run it.
    std::lock_guard<std::mutex> guard(DoneSteps().lock);
    steps = DoneSteps().steps;
  }
  for (SysUtilsDoneStep step : steps) {
    // One step's exception does not keep the later ones from running.
    try {
      step();
    } catch (...) {
      DebugPrintProcException();
    }
  }
}

void AddSysUtilsDoneStep(SysUtilsDoneStep step) {
  std::lock_guard<std::mutex> guard(DoneSteps().lock);
  DoneSteps().steps.push_back(step);
}

}  // namespace vq
