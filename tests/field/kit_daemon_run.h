// The kit-daemon runs of the field harness: a daemon built on the listening
// kit, serving platform-layer clients through stalls, killed clients and a
// lossy TCP link.
#pragma once

namespace vek_field {

// argv after "kit_daemon": stall unix|tcp, killed unix|tcp, lossy PERCENT
// (or the harness's own "victim" client).  Returns the exit status.
int run_kit_daemon(int argc, char **argv);

}  // namespace vek_field
