// Score files and pictures for the accuracy tools: the scores of every pair as CSV, the
// genuine and impostor histograms and the DET curve (false rejects against false accepts,
// both on log axes) as PNG, drawn with OpenCV.
//
// Every function returns true when the file was written, false (with a reason in *error) when
// it could not be; nothing else is touched.
#pragma once

#include <string>
#include <vector>

namespace mienmatch::tools {

struct ScoredPair {
  bool genuine = false;
  float score = 0;
  std::vector<float> parts;  // extra columns (for example the score's halves)
  std::string first, second;
};

// Header: "kind,score,<partNames...>,first,second"; kind is "genuine" or "impostor". Names
// are written as they are (the face sets' names hold no comma or quote).
bool WriteScoresCsv(const std::string& path, const std::vector<ScoredPair>& pairs,
                    const std::vector<std::string>& partNames, std::string* error);
// Both distributions over [0, 1] in 50 bins, each as its share of its own pairs.
bool DrawHistograms(const std::string& path, const std::string& title, const std::vector<float>& genuine,
                    const std::vector<float>& impostor, std::string* error);
// FRR against FAR for every threshold (a score equal to the threshold is accepted), with the
// equal error point marked and a labelled dot at each threshold of `marks`.
bool DrawDetCurve(const std::string& path, const std::string& title, const std::vector<float>& genuine,
                  const std::vector<float>& impostor, std::string* error, const std::vector<double>& marks = {});

// One threshold's counts: false rejects of genuine attempts and false accepts of impostor ones.
struct RatePoint {
  double threshold = 0;
  long fr = 0, gen = 0, fa = 0, imp = 0;
};
// Both rates against the threshold, each point with its 95% Wilson interval as a whisker, on a
// linear percent axis.
bool DrawRatesWithIntervals(const std::string& path, const std::string& title, const std::vector<RatePoint>& points,
                            std::string* error);

}  // namespace mienmatch::tools
