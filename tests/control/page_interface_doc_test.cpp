// docs/page-interface.md against the code: its method table against the dispatch table
// (dispids, names, argument and result types), its event table against the event names
// and callback codes, and its RETURNID tables against the texts the workflows send.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "face/face_business.h"
#include "face_texts.h"
#include "messages.h"
#include "platform/text.h"
#include "vein/vein_messages.h"
#include "vein/vein_texts.h"

namespace sentrova {
namespace {

using Row = std::vector<std::string>;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string StripTicks(const std::string& s) {
  std::string t = Trim(s);
  if (t.size() >= 2 && t.front() == '`' && t.back() == '`') t = t.substr(1, t.size() - 2);
  return t;
}

// One markdown table: its header cells and its rows (the separator row left out).
struct Table {
  Row header;
  std::vector<Row> rows;
  int Column(const std::string& name) const {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return static_cast<int>(i);
    return -1;
  }
};

Row Cells(const std::string& line) {
  Row cells;
  std::string cur;
  for (size_t i = 1; i < line.size(); ++i) {  // past the leading '|'
    if (line[i] == '|') {
      cells.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += line[i];
    }
  }
  return cells;
}

std::vector<Table> ReadTables(const std::string& path) {
  std::ifstream in(path);
  std::vector<Table> tables;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '|') {
      inTable = false;
      continue;
    }
    Row cells = Cells(line);
    if (!inTable) {
      tables.push_back(Table{cells, {}});
      inTable = true;
    } else if (!cells.empty() && cells[0].rfind("---", 0) == 0) {
      continue;
    } else {
      tables.back().rows.push_back(cells);
    }
  }
  return tables;
}

class PageInterfaceDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    tables_ = ReadTables(std::string(SENTROVA_SOURCE_DIR) + "/docs/page-interface.md");
    ASSERT_FALSE(tables_.empty()) << "docs/page-interface.md has no tables";
  }
  const Table* Find(const std::string& first, const std::string& second) const {
    for (const auto& t : tables_)
      if (t.header.size() >= 2 && t.header[0] == first && t.header[1] == second) return &t;
    return nullptr;
  }
  std::vector<Table> tables_;
};

const char* TypeName(VarType t) {
  switch (t) {
    case VarType::I4:
      return "I4";
    case VarType::R4:
      return "R4";
    case VarType::BStr:
      return "BSTR";
    default:
      return "none";
  }
}

TEST_F(PageInterfaceDoc, MethodTableIsTheDispatchTable) {
  const Table* t = Find("dispid", "method");
  ASSERT_NE(t, nullptr);
  const int args = t->Column("arguments"), result = t->Column("result");
  ASSERT_GE(args, 0);
  ASSERT_GE(result, 0);
  std::map<int32_t, const Row*> byDispid;
  for (const auto& row : t->rows) byDispid[std::stoi(row[0])] = &row;
  EXPECT_EQ(byDispid.size(), MethodTable().size());
  for (const MethodInfo& m : MethodTable()) {
    SCOPED_TRACE(m.name);
    auto it = byDispid.find(m.dispid);
    ASSERT_NE(it, byDispid.end()) << "dispid " << m.dispid << " is not in the doc";
    const Row& row = *it->second;
    EXPECT_EQ(StripTicks(row[1]), m.name);
    // "lClient I4, handle I4" (or "-"): the type is the last word of each argument.
    std::vector<std::string> types;
    if (row[args] != "-") {
      std::stringstream ss(row[args]);
      std::string arg;
      while (std::getline(ss, arg, ',')) {
        arg = Trim(arg);
        types.push_back(arg.substr(arg.find_last_of(' ') + 1));
      }
    }
    std::vector<std::string> want;
    for (VarType p : m.params) want.push_back(TypeName(p));
    EXPECT_EQ(types, want);
    EXPECT_EQ(row[result], TypeName(m.result));
  }
}

TEST_F(PageInterfaceDoc, EventTableIsTheEventInterface) {
  const Table* t = Find("dispid", "event");
  ASSERT_NE(t, nullptr);
  const int code = t->Column("callbackfunction code");
  ASSERT_GE(code, 0);
  ASSERT_EQ(t->rows.size(), 8u);
  // The callback code of an event: its kind, plus the offset for verification events.
  const std::map<int32_t, int32_t> codeOf = {{DISPID_OnFaceModelStart, NOTIFY_START},
                                             {DISPID_OnFaceModelStateChange, NOTIFY_STATE_CHANGE},
                                             {DISPID_OnFaceModelStep, NOTIFY_STEP},
                                             {DISPID_OnFaceModelStop, NOTIFY_STOP},
                                             {DISPID_OnFaceRecogStart, NOTIFY_START + RECOG_CODE_OFFSET},
                                             {DISPID_OnFaceRecogStateChange, NOTIFY_STATE_CHANGE + RECOG_CODE_OFFSET},
                                             {DISPID_OnFaceRecogStep, NOTIFY_STEP + RECOG_CODE_OFFSET},
                                             {DISPID_OnFaceRecogStop, NOTIFY_STOP + RECOG_CODE_OFFSET}};
  std::set<int32_t> seen;
  for (const auto& row : t->rows) {
    const int32_t dispid = std::stoi(row[0]);
    SCOPED_TRACE(row[1]);
    EXPECT_EQ(StripTicks(row[1]), EventName(dispid));
    ASSERT_TRUE(codeOf.count(dispid));
    EXPECT_EQ(std::stoi(row[code]), codeOf.at(dispid));
    seen.insert(dispid);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// (RETURNID, UTF-8 text) of a message the control builds.
std::pair<int32_t, std::string> Parsed(const std::string& gbkMessage) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  EXPECT_TRUE(r->parse(gbkMessage.data(), gbkMessage.data() + gbkMessage.size(), &v, &errors)) << gbkMessage;
  return {v["RETURNID"].asInt(), platform::gbkToUtf8(v["RETURNDESC"].asString())};
}

// Every RETURNID with its text that the workflows send: the vein texts as the message
// functions build them, the face texts with the codes their workflows send them with.
std::set<std::pair<int32_t, std::string>> CodeMessages() {
  std::set<std::pair<int32_t, std::string>> m;
  auto fixed = [&](int32_t id, const GbkText& t) { m.insert(Parsed(FixedMessage(id, t.gbk))); };
  fixed(0, kFaceModelStart);
  fixed(0, kFaceRecogStart);
  fixed(0, kNewTemplate);
  fixed(0, kRecogSuccess);
  fixed(1, kRecogFailure);
  fixed(-1, kTimeout);
  fixed(-2, kVisCameraClosed);
  fixed(-3, kModelStopped);
  fixed(-3, kRecogStopped);
  for (int32_t code = 1; code <= 21; ++code) fixed(code, kFaceStateTexts[code - 1]);

  auto add = [&](const std::string& text) {
    if (!text.empty()) m.insert(Parsed(text));
  };
  fixed(0, kVeinModelStart);
  fixed(0, kVeinRecogStart);
  fixed(0, kVeinModelDone);
  fixed(0, kVeinRecogDone);
  fixed(-1, kVeinModelStopped);
  fixed(-3, kVeinModelStopped);
  fixed(-3, kVeinRecogStopped);
  for (int32_t r : {vein::kStepDeclined, 2, 3, -10, -4, -6, -7}) add(vein::StateChangeFor(r));
  add(vein::AlreadyEnrolledTimeout());
  for (int32_t r : {-13, vein::kStepFirstTimeout, vein::kStepSecondTimeout}) add(vein::EnrolStopFor(r));
  for (int32_t r : {-13, vein::kStepFirstTimeout, vein::kStepNoMatch, vein::kStepDeclined}) add(vein::RecogStopFor(r));
  for (int32_t f = 1; f <= 6; ++f) {
    add(vein::FirstPrompt(f));
    add(vein::SecondPrompt(f));
    add(vein::EnrolStepMessage(f));
  }
  add(vein::RecogPrompt());
  add(vein::RecogStepMessage());
  return m;
}

TEST_F(PageInterfaceDoc, ReturnIdTablesHoldEveryTextTheWorkflowsSend) {
  std::set<std::pair<int32_t, std::string>> doc;
  int tables = 0;
  for (const auto& t : tables_) {
    const int text = t.Column("text");
    if (t.header.empty() || t.header[0] != "RETURNID" || text < 0) continue;
    ++tables;
    for (const auto& row : t.rows) {
      const std::string& cell = row[text];
      ASSERT_GE(cell.size(), 2u);
      ASSERT_EQ(cell.front(), '"') << cell;
      ASSERT_EQ(cell.back(), '"') << cell;
      doc.insert({std::stoi(row[0]), cell.substr(1, cell.size() - 2)});
    }
  }
  EXPECT_EQ(tables, 3);  // face workflow texts, face state codes, finger-vein texts
  const auto code = CodeMessages();
  for (const auto& c : code)
    EXPECT_TRUE(doc.count(c)) << "missing in the doc: RETURNID " << c.first << " \"" << c.second << "\"";
  for (const auto& d : doc)
    EXPECT_TRUE(code.count(d)) << "not sent by the control: RETURNID " << d.first << " \"" << d.second << "\"";
}

}  // namespace
}  // namespace sentrova
