// Statistics gathering: fills the hierarchy's records from the driver's
// counter blocks and computes the sums and averages that are printed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hierarchy.h"

extern "C" {

// Reply and request sizes.
constexpr size_t kStaBlockLen = 1224;
constexpr size_t kVapBlockLen = 1580;
constexpr size_t kRadioBufLen = 73376;
constexpr size_t kRadioBlock0Entries = 12;
constexpr size_t kRadioBlock0Entry = 376;
constexpr size_t kRadioBlock0Len = kRadioBlock0Entries * kRadioBlock0Entry;
static_assert(kRadioBlock0Len == 4512);
constexpr size_t kRadioBuf0Len = 5272;
constexpr size_t kRadioBlock12Len = 336;

// Each fills the caller's record (and the records below it) in place and
// allocates nothing that outlives the call.
// Returns: 0, -1 (ioctl failure) or -EIO (vendor-command failure).
int nodelevel_gather_stats(int sock, sta_rec *sta);
// Returns: 0, -ENOMEM (no memory) or -EIO (summary request failed).
int vaplevel_gather_stats(int sock, vap_rec *vap, uint8_t recursive);
// Returns: 0, -1 (no memory) or -EIO (summary request failed).
int radiolevel_gather_stats(int sock, radio_rec *radio, uint8_t recursive);
// Returns: 0 always; a radio that fails is summed with what it has.
int aplevel_gather_stats(int sock, ap_rec *root, uint8_t recursive);

// Recompute the stations' rates and store their average (VAP, when it has
// stations) or the sum of the VAP averages (radio).
void vaplevel_average_rates(vap_rec *vap);
void radiolevel_sum_vap_rates(radio_rec *radio);

// Block decoders, one per reply layout: they read only the given block's
// bytes and write only the record.
void sta_fill_from_block(sta_rec *sta, const uint8_t *block);
void sta_compute_rates(sta_rec *sta);
void vap_fill_from_block(vap_rec *vap, const uint8_t *block);
void radio_fill_kind0(radio_rec *radio, const uint8_t *block, const uint8_t *buf);
void radio_fill_kind12(radio_rec *radio, const uint8_t *block);
void vap_copy_summary(vap_rec *vap, const uint8_t *reply);
void radio_copy_summary(radio_rec *radio, const uint8_t *reply);

} // extern "C"
