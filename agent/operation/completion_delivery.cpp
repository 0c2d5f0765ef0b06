// Completion delivery through the journal: claims of due receipts, their
// acknowledgement, delivery incidents and the inspection read. Part of
// Journal (journal.h).

#include <set>
#include <utility>

#include "agent/operation/buckets.h"
#include "agent/operation/completion.h"
#include "agent/operation/incidents.h"
#include "agent/operation/journal.h"
#include "agent/operation/patterns.h"
#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "base/text/quote.h"

namespace zarn::operation {

// The static local yields one shared Error object for all calls, so a caller can recognise it with
// SameAs instead of comparing message text.
const Error& InvalidCompletionEventID() {
  static const Error error = NewError("invalid completion event ID");
  return error;
}

// Reported by the lookup and the acknowledgement, which need the outbox alone. A claim needs five
// buckets and reports CompletionBucketsUnavailable instead.
const Error& CompletionOutboxUnavailable() {
  static const Error error = NewError("completion outbox is unavailable");
  return error;
}

namespace {

// A claimed entry stays in the outbox with its next attempt moved this far ahead, so a receipt
// that is never acknowledged is handed out again afterwards.
constexpr std::chrono::seconds kClaimLease{30};
// Inclusive upper bound. The error text of the limit check spells out the same number, so both
// have to change together.
constexpr int kMaxClaim = 128;

// Borrowed pointers from one transaction, to be used only inside it. After FindClaimBuckets
// succeeds none of them is null.
struct ClaimBuckets {
  store::Bucket* operations = nullptr;
  store::Bucket* receipts = nullptr;
  store::Bucket* outbox = nullptr;
  store::Bucket* quarantine = nullptr;
  store::Bucket* quarantine_index = nullptr;
};

Result<ClaimBuckets> FindClaimBuckets(store::Transaction& txn) {
  ClaimBuckets buckets;
  // Each name is paired with the address of the field it fills, so the loop writes straight into
  // the struct that is returned.
  const std::pair<std::string_view, store::Bucket**> wanted[] = {
      {bucket::kOperations, &buckets.operations},
      {bucket::kCompletionReceipts, &buckets.receipts},
      {bucket::kCompletionOutbox, &buckets.outbox},
      {bucket::kCompletionQuarantine, &buckets.quarantine},
      {bucket::kCompletionQuarantineOperations, &buckets.quarantine_index},
  };
  for (const auto& [name, slot] : wanted) {
    Result<store::Bucket*> found = txn.FindBucket(name);
    if (!found) return Fail(found.error());
    // A lookup can succeed and still yield null when the bucket does not exist. One absent bucket
    // fails the whole claim before anything is written.
    if (*found == nullptr) return Fail(CompletionBucketsUnavailable());
    *slot = *found;
  }
  return buckets;
}

// One outbox entry under examination by a claim.
struct ExaminedEntry {
  // The key and outbox value are references into the cursor's current entry, so an ExaminedEntry
  // must not outlive its loop step. Whatever a decision needs later is copied into the
  // Examination.
  const std::string& key;
  const std::string& outbox_value;
  std::optional<std::string> receipt_value;
};

// The outcome of examining one due entry: a claimed receipt, or an
// incident to quarantine.
struct Examination {
  // When this is set the other fields stay empty; when it is not, they describe the incident. The
  // code is only a view and must point at text that outlives the list of decisions, as the
  // kIncident constants do.
  std::optional<CompletionReceipt> claimed;
  std::string_view incident_code;
  std::string incident_operation_id;
  std::vector<std::string> evidence;
};

Examination Quarantine(std::string_view code, std::string operation_id, std::vector<std::string> evidence) {
  return Examination{std::nullopt, code, std::move(operation_id), std::move(evidence)};
}

// The checks of one due entry whose outbox value is sound, steps 4 to 8.
Result<Examination> ExamineDueEntry(store::Bucket& operations, const ExaminedEntry& entry,
                                    const std::string& operation_id) {
  const std::string& outbox_value = entry.outbox_value;
  // The evidence grows with each check: the outbox value alone here, then the receipt, then the
  // record. An incident therefore holds just the values that had been read when the check failed.
  if (!entry.receipt_value) return Quarantine(kIncidentReceiptMissing, operation_id, {outbox_value});
  const std::string& receipt_value = *entry.receipt_value;
  Result<CompletionReceipt> receipt = DecodeCompletionReceipt(receipt_value);
  // The decode test must come first, since the other two read the decoded receipt. A receipt that
  // decodes but names another event or operation counts as invalid too.
  if (!receipt || receipt->event_id != entry.key || receipt->operation_id != operation_id) {
    return Quarantine(kIncidentReceiptInvalid, operation_id, {outbox_value, receipt_value});
  }
  Result<std::optional<std::string>> stored = operations.Get(operation_id);
  // A failing store read aborts the entire claim, whereas bad stored data becomes a quarantine
  // decision and lets the walk go on.
  if (!stored) return Fail(stored.error());
  if (!*stored) return Quarantine(kIncidentOperationMissing, operation_id, {outbox_value, receipt_value});
  const std::string& record_value = **stored;
  Result<Record> record = DecodeRecord(record_value);
  if (!record) {
    return Quarantine(kIncidentOperationInvalid, operation_id, {outbox_value, receipt_value, record_value});
  }
  // Binding has to precede the match below: it fills identity fields that the receipt lacks from
  // the record, and a receipt that contradicts the record ends here.
  if (!BindCompletionReceiptIdentity(*receipt, *record)) {
    return Quarantine(kIncidentIdentityMismatch, operation_id, {outbox_value, receipt_value, record_value});
  }
  // Shares its code with an undecodable receipt, but the record value is added as a third piece of
  // evidence.
  if (!CompletionReceiptMatchesRecord(*receipt, *record)) {
    return Quarantine(kIncidentReceiptInvalid, operation_id, {outbox_value, receipt_value, record_value});
  }
  return Examination{std::move(*receipt), {}, {}, {}};
}

// The views borrow from the given strings, which must stay alive and unchanged while the result is
// in use.
std::vector<std::string_view> Views(const std::vector<std::string>& parts) {
  return std::vector<std::string_view>(parts.begin(), parts.end());
}

}  // namespace

// Walks the outbox in key order and leases up to limit due receipts, all in one write transaction.
// Entries that fail a check become incidents and do not use up the limit, so one call can
// quarantine more entries than it claims.
Result<std::vector<CompletionReceipt>> Journal::ClaimPendingCompletionsWithExpiredExcluding(
    int limit, const std::vector<std::string>& excluded) {
  static const Error kInvalidLimit = NewError("completion claim limit must be between 1 and 128");
  static const Error kInvalidExcluded = NewError("invalid excluded completion event ID");
  if (limit < 1 || limit > kMaxClaim) return Fail(kInvalidLimit);
  for (const std::string& id : excluded) {
    if (!ValidCompletionEventID(id)) return Fail(kInvalidExcluded);
  }
  const std::set<std::string, std::less<>> excluded_ids(excluded.begin(), excluded.end());

  std::vector<CompletionReceipt> claimed;
  std::vector<CompletionDeliveryIncident> new_incidents;
  Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
    // Both lists live outside the lambda, so they are emptied at its start; were it run more than
    // once, only the last run would count.
    claimed.clear();
    new_incidents.clear();
    Result<ClaimBuckets> buckets = FindClaimBuckets(txn);
    if (!buckets) return Fail(buckets.error());
    // One clock reading serves the due check, the new lease and the incident time, so all entries
    // of a claim agree on the moment.
    const Time now = CurrentTime();

    // Read first, write after: the walk collects its decisions.
    std::vector<std::pair<std::string, Examination>> decisions;
    Result<store::Cursor*> cursor = buckets->outbox->OpenCursor();
    if (!cursor) return Fail(cursor.error());
    int to_claim = limit;
    // Only claims lower the counter. With limit 1, a bad first entry and a sound second one, both
    // are visited: the first is quarantined, the second claimed, and later entries are not looked
    // at.
    for (Result<std::optional<store::Entry>> entry = (*cursor)->First(); to_claim > 0; entry = (*cursor)->Next()) {
      if (!entry) return Fail(entry.error());
      if (!*entry) break;
      const std::string& key = (*entry)->key;
      Result<std::optional<std::string>> receipt_value = buckets->receipts->Get(key);
      if (!receipt_value) return Fail(receipt_value.error());
      ExaminedEntry examined{key, (*entry)->value, *receipt_value};

      Result<DecodedOutboxEntry> outbox = DecodeCompletionOutboxEntry(examined.outbox_value);
      // The key must be the event ID computed from the operation ID inside the value. This check
      // runs before the exclusion and due tests, so a malformed entry is quarantined even if it is
      // excluded or not yet due.
      if (!outbox || !ValidCompletionEventID(key) || !ValidOperationID(outbox->operation_id) ||
          CompletionEventID(outbox->operation_id) != key || outbox->next_attempt_at == Time{}) {
        // The value may not have decoded, so the operation ID is worked out from the key and the
        // raw values. An absent receipt enters as empty text, which keeps the evidence at two
        // parts.
        decisions.emplace_back(
            key, Quarantine(kIncidentOutboxInvalid,
                            CompletionIncidentOperationID(key, examined.outbox_value, receipt_value->value_or("")),
                            {examined.outbox_value, receipt_value->value_or("")}));
        continue;
      }
      // The comparison is strict, so an entry is due at the very second it names: leased at T, it
      // is skipped at T+29 s and taken at T+30 s.
      if (excluded_ids.contains(key) || now < outbox->next_attempt_at) continue;
      Result<Examination> examination = ExamineDueEntry(*buckets->operations, examined, outbox->operation_id);
      if (!examination) return Fail(examination.error());
      if (examination->claimed) --to_claim;
      decisions.emplace_back(key, std::move(*examination));
    }

    // The cursor is no longer used from here on, so changing the outbox cannot disturb the walk.
    for (auto& [key, decision] : decisions) {
      if (decision.claimed) {
        // An entry that now passes all checks must not keep an incident from an earlier claim.
        // Removal and lease commit together or not at all.
        if (Result<void> cleared =
                ClearCompletionDeliveryIncident(buckets->quarantine, buckets->quarantine_index, key);
            !cleared) {
          return cleared;
        }
        // Overwrites the entry under the same key with a later attempt time. The entry leaves the
        // outbox only through AcknowledgeCompletion.
        Result<std::string> leased = EncodeCompletionOutboxEntry(decision.claimed->operation_id, now + kClaimLease);
        if (!leased) return Fail(leased.error());
        if (Result<void> put = buckets->outbox->Put(key, *leased); !put) return put;
        claimed.push_back(std::move(*decision.claimed));
        continue;
      }
      // The outbox entry is left as it is, so later claims examine it again. The returned flag
      // tells whether the incident is new, which keeps repeated sightings out of the log.
      Result<std::pair<bool, CompletionDeliveryIncident>> written =
          QuarantineCompletionDelivery(buckets->quarantine, buckets->quarantine_index, key,
                                       decision.incident_operation_id, decision.incident_code, now,
                                       Views(decision.evidence));
      if (!written) return Fail(written.error());
      if (written->first) new_incidents.push_back(std::move(written->second));
    }
    return {};
  });
  if (!done) return Fail(done.error());
  // Logged only after the update has succeeded, so a transaction that failed announces no
  // incidents.
  for (const CompletionDeliveryIncident& incident : new_incidents) {
    Logf("completion_delivery phase=quarantined operation_id={} event_id={} event_key_sha256={} error_code={}",
         incident.operation_id, incident.event_id, incident.event_key_sha256, incident.error_code);
  }
  return claimed;
}

// Returns an empty string when the event is not in the outbox, for example after its
// acknowledgement. An entry that cannot be decoded is an error, so the two cases stay distinct.
Result<std::string> Journal::CompletionOperationID(std::string_view event_id) {
  if (!ValidCompletionEventID(event_id)) return Fail(InvalidCompletionEventID());
  std::string operation_id;
  Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> outbox = txn.FindBucket(bucket::kCompletionOutbox);
    if (!outbox) return Fail(outbox.error());
    if (*outbox == nullptr) return Fail(CompletionOutboxUnavailable());
    Result<std::optional<std::string>> value = (*outbox)->Get(event_id);
    if (!value) return Fail(value.error());
    if (!*value) return {};
    Result<DecodedOutboxEntry> entry = DecodeCompletionOutboxEntry(**value);
    if (!entry || !ValidOperationID(entry->operation_id)) {
      return Fail(NewError("decode completion outbox event " + Quote(event_id)));
    }
    operation_id = std::move(entry->operation_id);
    return {};
  });
  if (!done) return Fail(done.error());
  return operation_id;
}

// Deletes the outbox entry alone; the receipt stays available to GetForInspection. Acknowledging
// an event that is already gone succeeds, so a repeat is harmless.
Result<void> Journal::AcknowledgeCompletion(std::string_view event_id) {
  if (!ValidCompletionEventID(event_id)) return Fail(InvalidCompletionEventID());
  return db_->Update([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> outbox = txn.FindBucket(bucket::kCompletionOutbox);
    if (!outbox) return Fail(outbox.error());
    if (*outbox == nullptr) return Fail(CompletionOutboxUnavailable());
    return (*outbox)->Delete(event_id);
  });
}

Result<std::optional<CompletionDeliveryIncident>> Journal::GetCompletionDeliveryIncident(
    std::string_view operation_id) {
  static const Error kIndexInconsistent = NewError("completion quarantine operation index is inconsistent");
  static const Error kInvalidIncident = NewError("completion delivery incident is invalid");
  // A malformed ID gets the same answer as an unknown operation and does not reach the store.
  if (!ValidOperationID(operation_id)) return Fail(OperationNotFound());
  std::optional<CompletionDeliveryIncident> found;
  Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> quarantine = txn.FindBucket(bucket::kCompletionQuarantine);
    if (!quarantine) return Fail(quarantine.error());
    Result<store::Bucket*> index = txn.FindBucket(bucket::kCompletionQuarantineOperations);
    if (!index) return Fail(index.error());
    if (*quarantine == nullptr || *index == nullptr) return Fail(QuarantineBucketsUnavailable());

    Result<std::optional<std::string>> indexed = (*index)->Get(operation_id);
    if (!indexed) return Fail(indexed.error());
    const bool through_index = indexed->has_value();
    // The index comes first because an incident may be stored under a key that is not the
    // operation's event ID. Without an index entry the computed event ID is the only key to try.
    const std::string key = through_index ? **indexed : CompletionEventID(operation_id);
    Result<std::optional<std::string>> stored = (*quarantine)->Get(key);
    if (!stored) return Fail(stored.error());
    // An index entry that leads nowhere means the two buckets disagree. A miss on the computed key
    // just means that there is no incident.
    if (!*stored) {
      if (through_index) return Fail(kIndexInconsistent);
      return {};
    }
    Result<CompletionDeliveryIncident> incident = DecodeIncident(**stored);
    if (!incident) return Fail(Wrap("decode completion delivery incident", incident.error()));

    const JournalPatterns& patterns = Patterns();
    // An incident without an operation ID is accepted only if it was reached by the computed key
    // and carries that key as its event ID.
    const bool names_operation = incident->operation_id == operation_id ||
                                 (!through_index && incident->operation_id.empty() && incident->event_id == key);
    // The stored hash is checked against the key actually used, which ties the incident to its
    // place in the bucket. An empty event ID is allowed, since the key itself may not be a valid
    // one.
    const bool valid = names_operation && KnownIncidentCode(incident->error_code) &&
                       RE2::FullMatch(incident->event_key_sha256, patterns.sha256_hex) &&
                       incident->event_key_sha256 == Sha256Hex(key) &&
                       RE2::FullMatch(incident->evidence_sha256, patterns.sha256_hex) &&
                       incident->first_observed_at != Time{} &&
                       (incident->event_id.empty() || (incident->event_id == key && ValidCompletionEventID(key)));
    if (!valid) return Fail(kInvalidIncident);
    // Fills in the ID for an incident that was stored without one, so the caller gets it in both
    // cases.
    incident->operation_id = std::string(operation_id);
    found = std::move(*incident);
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

// Reads the record and, where its result is gone, tries to restore it in the returned copy only;
// the view transaction writes nothing back.
Result<Record> Journal::GetForInspection(std::string_view operation_id) {
  Record found;
  Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> operations = txn.FindBucket(bucket::kOperations);
    if (!operations) return Fail(operations.error());
    if (*operations == nullptr) return Fail(OperationBucketUnavailable());
    Result<std::optional<std::string>> stored = (*operations)->Get(operation_id);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(OperationNotFound());
    Result<Record> record = DecodeRecord(**stored);
    if (!record) return Fail(record.error());
    found = std::move(*record);

    // Only a terminal record whose result is gone falls back on its receipt.
    if (!TerminalState(found.state) || !(found.tombstone || found.result.empty())) return {};
    // Set before the receipt is looked for, so each early successful return below leaves it true.
    // Only a matching receipt resets it.
    found.inspection_evidence_unavailable = true;
    Result<store::Bucket*> receipts = txn.FindBucket(bucket::kCompletionReceipts);
    if (!receipts) return Fail(receipts.error());
    if (*receipts == nullptr) return {};
    const std::string event_id = CompletionEventID(operation_id);
    Result<std::optional<std::string>> receipt_value = (*receipts)->Get(event_id);
    if (!receipt_value) return Fail(receipt_value.error());
    if (!*receipt_value) return {};
    Result<CompletionReceipt> receipt = DecodeCompletionReceipt(**receipt_value);
    // An unusable receipt is no error here: the caller still gets the record, with its evidence
    // marked as unavailable.
    if (!receipt || !CompletionReceiptMatchesRecordForInspection(event_id, operation_id, *receipt, found)) return {};
    found.result = receipt->result.text;
    found.inspection_receipt_recovered = true;
    found.inspection_evidence_unavailable = false;
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

}  // namespace zarn::operation
