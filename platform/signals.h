// Provisional: holding the ending signals around the trim's critical sections.
#pragma once

void HoldEndingSignals();
void ReleaseEndingSignals();
