// The recovery contract the agent carries (see recovery_contract.h).

#include "agent/operation/recovery_contract.h"

namespace zarn::operation {

// The header's extern declaration gives this const object external linkage; without that include
// it would be local to this source. Edits must pass ParseRecoveryContract, or the process stops at
// start. Each kind appears once, all three lists must be present even when empty, and verdicts
// keep the order of the mode's rule. Actions may repeat across kinds with equal verdicts, as
// "delete-vm" does under "delete" and "expiry_delete". The snapshot patterns all carry both
// verdicts, as patterns must share one set. "create-vm" allows only "not_applied", and
// "configure-storage" is listed with no verdict.
const std::string_view kEmbeddedRecoveryContract = R"json({
  "schema_version": 1,
  "operations": [
    {
      "kind": "action", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["power-start", "power-shutdown", "power-reboot", "power-reset", "power-destroy"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "reinstall", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["reinstall-vm"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "rescue", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["enter-rescue", "force-start-rescue", "exit-rescue:connected", "exit-rescue:suspended"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "delete", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["delete-vm"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "delete_force", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["force-delete-vm"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "expiry_delete", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["delete-vm"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "network_change", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["change-network"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "instance_settings", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["update-settings"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "instance_upgrade", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["resize-vm"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "snapshot_create", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": [],
      "action_patterns": ["^create-snapshot:[a-f0-9]{32}:(?:filesystem|crash)$"],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "snapshot_restore", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": [],
      "action_patterns": ["^restore-snapshot:[a-f0-9]{32}$"],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "snapshot_delete", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": [],
      "action_patterns": ["^delete-snapshot:[a-f0-9]{32}$"],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "firewall_apply", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["apply-firewall"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "service_suspend", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["service-suspend"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "network_suspend", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["network-suspend"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "network_resume", "recovery_mode": "generic", "identity_scope": "instance",
      "actions": ["network-resume"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "template_import_replica", "recovery_mode": "generic", "identity_scope": "catalog",
      "actions": ["import-template"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "template_metadata_replica", "recovery_mode": "generic", "identity_scope": "catalog",
      "actions": ["update-template"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "template_delete_replica", "recovery_mode": "generic", "identity_scope": "catalog",
      "actions": ["delete-template"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "rescue_template_import", "recovery_mode": "generic", "identity_scope": "catalog",
      "actions": ["import-rescue-template"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "rescue_template_delete", "recovery_mode": "generic", "identity_scope": "catalog",
      "actions": ["delete-rescue-template"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "user_iso_import_replica", "recovery_mode": "generic", "identity_scope": "catalog",
      "actions": ["import-user-iso"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "user_iso_delete_replica", "recovery_mode": "generic", "identity_scope": "catalog",
      "actions": ["delete-user-iso"],
      "action_patterns": [],
      "system_resolutions": ["applied", "not_applied"]
    },
    {
      "kind": "create", "recovery_mode": "create", "identity_scope": "create",
      "actions": ["create-vm"],
      "action_patterns": [],
      "system_resolutions": ["not_applied"]
    },
    {
      "kind": "host_storage_configure", "recovery_mode": "storage", "identity_scope": "storage",
      "actions": ["configure-storage"],
      "action_patterns": [],
      "system_resolutions": []
    },
    {
      "kind": "payment_create", "recovery_mode": "payment", "identity_scope": "none",
      "actions": [],
      "action_patterns": [],
      "system_resolutions": []
    },
    {
      "kind": "template_import", "recovery_mode": "aggregate", "identity_scope": "none",
      "actions": [],
      "action_patterns": [],
      "system_resolutions": []
    },
    {
      "kind": "template_metadata_sync", "recovery_mode": "aggregate", "identity_scope": "none",
      "actions": [],
      "action_patterns": [],
      "system_resolutions": []
    },
    {
      "kind": "template_delete", "recovery_mode": "aggregate", "identity_scope": "none",
      "actions": [],
      "action_patterns": [],
      "system_resolutions": []
    },
    {
      "kind": "user_iso_import", "recovery_mode": "aggregate", "identity_scope": "none",
      "actions": [],
      "action_patterns": [],
      "system_resolutions": []
    },
    {
      "kind": "user_iso_delete", "recovery_mode": "aggregate", "identity_scope": "none",
      "actions": [],
      "action_patterns": [],
      "system_resolutions": []
    }
  ]
}
)json";

}  // namespace zarn::operation
