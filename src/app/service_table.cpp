// Registers every service linked into this build with the launcher. A service library
// provides <name>_register() in src/<name>/<name>_register.h; the build defines
// QUILO_HAVE_<NAME> when the library exists.
#include "app/service_table.h"

#ifdef QUILO_HAVE_TFTP
#include "tftp/tftp_register.h"
#endif
#ifdef QUILO_HAVE_DHCP
#include "dhcp/dhcp_register.h"
#endif
#ifdef QUILO_HAVE_HTTP
#include "http/http_register.h"
#endif
#ifdef QUILO_HAVE_AUXILIARY
#include "auxiliary/auxiliary_register.h"
#endif
#ifdef QUILO_HAVE_FTP
#include "ftp/ftp_register.h"
#endif
#ifdef QUILO_HAVE_NFS
#include "nfs/nfs_register.h"
#endif
#ifdef QUILO_HAVE_BINL
#include "binl/binl_register.h"
#endif

namespace quilo {

void register_linked_services() {
#ifdef QUILO_HAVE_TFTP
  tftp_register();
#endif
#ifdef QUILO_HAVE_DHCP
  dhcp_register();
#endif
#ifdef QUILO_HAVE_HTTP
  http_register();
#endif
#ifdef QUILO_HAVE_AUXILIARY
  auxiliary_register();
#endif
#ifdef QUILO_HAVE_FTP
  ftp_register();
#endif
#ifdef QUILO_HAVE_NFS
  nfs_register();
#endif
#ifdef QUILO_HAVE_BINL
  binl_register();
#endif
}

}  // namespace quilo
