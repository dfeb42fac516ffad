// When the daily backup run happens: every day at 19:00 local time.
#pragma once

#include "common/time_text.h"

namespace quelmo {

// 19:00:00 local time today when `now` is before it, else 19:00:00 of the
// next calendar day (across month and year ends). Pure.
TimePoint next_backup_run(TimePoint now);

}  // namespace quelmo
