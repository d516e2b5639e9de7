// What the collection plan's live region needs from the rest of the renderer: commentary written
// inline holds it back, and the process takes it down on its way out.
#pragma once

namespace cli::renderer {

class StreamRenderer;

// Takes the plan region off the console (keeping its content) before text is written inline,
// since a region can only be drawn below whole lines.
void hold_plan_region_for_inline_text(StreamRenderer& r);

// Text of a commentary stream stands on the screen without its line ended: the stream that wrote
// last has written something, and it is not a thinking stream (those write on the live status).
bool inline_text_open(const StreamRenderer& r);

// Ends the line of inline commentary text that a stream left open, so output of another kind
// starts on a line of its own instead of being glued to that text.
void end_inline_text_line(StreamRenderer& r);

// Puts a held-back plan region on the console again once no inline text is left unended.
void restore_plan_region_once_lines_end(StreamRenderer& r);

// Takes the renderer's plan region off the console for good, as the renderer goes (the live
// status over it comes off first: the caller's part).
void take_down_plan_region(StreamRenderer& r);

// Takes down every plan region still shown (and a live status stacked on it first), so no region,
// hidden cursor or redraw thread outlives the process. Registered with atexit when the module loads.
void stop_collection_plan_regions_at_exit();

}  // namespace cli::renderer
