#pragma once
// The dispatch interface of the control: 33 methods with their dispids, argument and
// result types, invoked by name or dispid with the argument checks of a dispatch call.
// Strings at this boundary are UTF-8 and are converted to and from GBK here.
#include <cstdint>
#include <string>
#include <vector>

#include "SentrovaCtrl.h"

namespace sentrova {

enum class VarType : int32_t { Empty = 0, I4 = 3, R4 = 4, BStr = 8 };

struct Variant {
  VarType type = VarType::Empty;
  int32_t i4 = 0;
  float r4 = 0.0f;
  std::string bstr;  // UTF-8

  static Variant I4(int32_t v) {
    Variant x;
    x.type = VarType::I4;
    x.i4 = v;
    return x;
  }
  static Variant R4(float v) {
    Variant x;
    x.type = VarType::R4;
    x.r4 = v;
    return x;
  }
  static Variant BStr(std::string v) {
    Variant x;
    x.type = VarType::BStr;
    x.bstr = std::move(v);
    return x;
  }
};

// Dispatch results.
constexpr int32_t DISP_S_OK = 0;
constexpr int32_t DISP_E_MEMBERNOTFOUND = static_cast<int32_t>(0x80020003u);
constexpr int32_t DISP_E_TYPEMISMATCH = static_cast<int32_t>(0x80020005u);
constexpr int32_t DISP_E_UNKNOWNNAME = static_cast<int32_t>(0x80020006u);
constexpr int32_t DISP_E_OVERFLOW = static_cast<int32_t>(0x8002000Au);
constexpr int32_t DISP_E_BADPARAMCOUNT = static_cast<int32_t>(0x8002000Eu);
constexpr int32_t DISPID_UNKNOWN = -1;
constexpr int32_t DISPID_ABOUTBOX = -552;

struct MethodInfo {
  int32_t dispid;
  const char* name;
  std::vector<VarType> params;
  VarType result;  // Empty: no result
};

const std::vector<MethodInfo>& MethodTable();
// Dispid of a method name (case-insensitive, as dispatch names are); DISPID_UNKNOWN if none.
int32_t GetIDOfName(const std::string& name);
const MethodInfo* FindMethod(int32_t dispid);

// Invokes a method. Numbers are coerced as a dispatch call does (an R4 with an integral
// value, in range, passes as I4; an I4 as R4); anything else of the wrong type is
// DISP_E_TYPEMISMATCH with *argError the argument's position, and a wrong count
// DISP_E_BADPARAMCOUNT. Nothing is called unless every argument fits.
int32_t Invoke(CSentrovaCtrl& ctrl, int32_t dispid, const std::vector<Variant>& args, Variant* result,
               int32_t* argError = nullptr);

}  // namespace sentrova
