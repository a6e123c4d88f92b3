// Small pure labels shared by the report and the naming rules.
#pragma once

#include <vector>

namespace pelmora::result {

// The middle value of the samples (mean of the two middle ones for an even count);
// 0 for none. The input is not modified.
double Median(const std::vector<double>& samples);

}  // namespace pelmora::result
