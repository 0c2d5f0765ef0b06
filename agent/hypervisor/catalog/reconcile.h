// The catalog side of the operation inspection: what the host shows about
// a stored catalog operation, from the presence of its item's two volumes.
//
//   CatalogReconciliation found = ReconcileCatalogOperation(ctx, api, conn, record.action, record.resource_id);
//   if (!found.handled) ...        // not a catalog operation: go on with the domain
//   if (found.evidence.error) ...  // the inspection's error
//
// Handled actions and their resource ids:
//   "import-template", "update-template", "delete-template"   "template:<id>"
//   "import-rescue-template", "delete-rescue-template"        "rescue-template:<32 hex>"
//   "import-user-iso", "delete-user-iso"                      "user-iso:<owner>:<32 hex>"
// A resource id that breaks its form is ErrInvalidRequest
// "invalid_operation_resource". "update-template" is never judged from the
// host (inconclusive). For the imports and deletes:
//
//   image  entry  import                                delete
//   yes    yes    the loaded entry (a load failure is   "delete_not_completed"
//                 the error)
//   one of both   inconclusive                          inconclusive
//   no     no     "import_not_completed"                the delete result, all flags true
//
// Contract: reads only; takes the two strings of the record it needs, no
// record. Every handle is released on every way out.
#pragma once

#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/operation_evidence.h"
#include "base/context/context.h"

namespace zarn::hypervisor {

struct CatalogReconciliation {
  bool handled = false;         // a catalog action, judged here
  OperationEvidence evidence;   // evidence.error: the inspection's error
};

CatalogReconciliation ReconcileCatalogOperation(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                std::string_view action, std::string_view resource_id);

}  // namespace zarn::hypervisor
