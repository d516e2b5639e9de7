// The collection plan's live region on the way out of the process.
#pragma once

namespace cli::renderer {

// Takes down every plan region still shown (and a live status stacked on it first), so no region,
// hidden cursor or redraw thread outlives the process. Registered with atexit when the module loads.
void stop_collection_plan_regions_at_exit();

}  // namespace cli::renderer
