// The exit statuses of vantrel-bridge, its ZeroMQ door included.
#pragma once

// The exit rule of every vantrel tool (python/vantrel/cli/common.py holds
// the same): 0 nothing lost; 1 anything lost, skipped or not sent, or the
// stream failed; 2 usage, a refused endpoint; 128 + the signal after SIGHUP,
// SIGINT, SIGTERM, over any other status.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
