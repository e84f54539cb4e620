#include "dispatch.h"

#include <cmath>
#include <strings.h>

#include "platform/text.h"

namespace sentrova {

namespace {

using V = VarType;

const std::vector<MethodInfo> kMethods = {
    {DISPID_ABOUTBOX, "AboutBox", {}, V::Empty},
    {1, "GetLocalMacIP", {}, V::BStr},
    {2, "GetIdentifyCardReaderID", {}, V::BStr},
    {3, "GetIdentifyCardInfo", {}, V::BStr},
    {4, "OpenVISCameraDev", {V::I4, V::I4}, V::I4},
    {5, "OpenNIRCameraDev", {V::I4, V::I4}, V::I4},
    {6, "GetVISCameraIndex", {}, V::I4},
    {7, "GetNIRCameraIndex", {}, V::I4},
    {8, "SetIfDrawRect", {V::I4}, V::Empty},
    {9, "DisplayVISVideoProWnd", {}, V::I4},
    {10, "DisplayNIRVideoProWnd", {}, V::I4},
    {11, "CloseVISCameraDev", {}, V::I4},
    {12, "CloseNIRCameraDev", {}, V::I4},
    {13, "SendModelRequest", {V::I4, V::I4, V::R4, V::I4}, V::I4},
    {14, "SendVISRecogRequest", {V::I4, V::I4, V::R4, V::R4, V::I4, V::BStr}, V::I4},
    {15, "SendNIRRecogRequest", {V::I4, V::I4, V::R4, V::R4, V::I4, V::BStr}, V::I4},
    {16, "GetEnvironmentQulity", {}, V::I4},
    {17, "GetVersionId", {}, V::BStr},
    {18, "InitOcx", {V::BStr, V::BStr, V::BStr}, V::I4},
    {19, "CloseVeinDev", {}, V::I4},
    {20, "OpenVeinDev", {V::I4, V::I4}, V::I4},
    {21, "SendVeinModelRequest", {V::I4, V::I4, V::BStr, V::BStr}, V::I4},
    {22, "DeleteVeinModel", {V::BStr, V::BStr}, V::I4},
    {23, "DeleteFaceModel", {V::BStr, V::BStr}, V::I4},
    {24, "GetAAC100", {V::BStr, V::BStr}, V::BStr},
    {25, "GetPicture", {V::BStr, V::BStr, V::I4}, V::BStr},
    {26, "HasVeinModel", {V::BStr, V::BStr}, V::I4},
    {27, "HasFaceModel", {V::BStr, V::BStr}, V::I4},
    {28, "SetClickButtonValue", {V::I4}, V::Empty},
    {29, "SendVeinRecogRequest", {V::I4, V::BStr, V::BStr, V::BStr}, V::I4},
    {30, "DeleteOneRecord", {V::BStr, V::I4}, V::I4},
    {31, "SaveOneRecord", {V::BStr, V::I4, V::BStr}, V::I4},
    {32, "LoadOneRecord", {}, V::BStr},
};

// Coerces one argument to the parameter type; 0 or a dispatch error.
int32_t coerce(const Variant& in, VarType want, Variant& out) {
  out = Variant();
  out.type = want;
  switch (want) {
    case V::I4:
      if (in.type == V::I4) {
        out.i4 = in.i4;
        return DISP_S_OK;
      }
      if (in.type == V::R4) {
        if (!std::isfinite(in.r4)) return DISP_E_TYPEMISMATCH;
        if (in.r4 != std::floor(in.r4)) return DISP_E_TYPEMISMATCH;
        if (in.r4 < -2147483648.0f || in.r4 >= 2147483648.0f) return DISP_E_OVERFLOW;
        out.i4 = static_cast<int32_t>(in.r4);
        return DISP_S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    case V::R4:
      if (in.type == V::R4) {
        out.r4 = in.r4;
        return DISP_S_OK;
      }
      if (in.type == V::I4) {
        out.r4 = static_cast<float>(in.i4);
        return DISP_S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    case V::BStr:
      if (in.type != V::BStr) return DISP_E_TYPEMISMATCH;
      out.bstr = platform::utf8ToGbk(in.bstr);  // GBK inside the control
      return DISP_S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

Variant i4(int32_t v) { return Variant::I4(v); }
Variant text(const std::string& gbk) { return Variant::BStr(platform::gbkToUtf8(gbk)); }

}  // namespace

const std::vector<MethodInfo>& MethodTable() { return kMethods; }

int32_t GetIDOfName(const std::string& name) {
  for (const auto& m : kMethods)
    if (strcasecmp(m.name, name.c_str()) == 0) return m.dispid;
  return DISPID_UNKNOWN;
}

const MethodInfo* FindMethod(int32_t dispid) {
  for (const auto& m : kMethods)
    if (m.dispid == dispid) return &m;
  return nullptr;
}

int32_t Invoke(CSentrovaCtrl& c, int32_t dispid, const std::vector<Variant>& args, Variant* result, int32_t* argError) {
  const MethodInfo* m = FindMethod(dispid);
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (args.size() != m->params.size()) return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> a(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    int32_t hr = coerce(args[i], m->params[i], a[i]);
    if (hr != DISP_S_OK) {
      if (argError) *argError = static_cast<int32_t>(i);
      return hr;
    }
  }
  Variant r;
  switch (dispid) {
    case DISPID_ABOUTBOX:
      c.AboutBox();
      break;
    case 1:
      r = text(c.GetLocalMacIP());
      break;
    case 2:
      r = text(c.GetIdentifyCardReaderID());
      break;
    case 3:
      r = text(c.GetIdentifyCardInfo());
      break;
    case 4:
      r = i4(c.OpenVISCameraDev(a[0].i4, a[1].i4));
      break;
    case 5:
      r = i4(c.OpenNIRCameraDev(a[0].i4, a[1].i4));
      break;
    case 6:
      r = i4(c.GetVISCameraIndex());
      break;
    case 7:
      r = i4(c.GetNIRCameraIndex());
      break;
    case 8:
      c.SetIfDrawRect(a[0].i4);
      break;
    case 9:
      r = i4(c.DisplayVISVideoProWnd());
      break;
    case 10:
      r = i4(c.DisplayNIRVideoProWnd());
      break;
    case 11:
      r = i4(c.CloseVISCameraDev());
      break;
    case 12:
      r = i4(c.CloseNIRCameraDev());
      break;
    case 13:
      r = i4(c.SendModelRequest(a[0].i4, a[1].i4, a[2].r4, a[3].i4));
      break;
    case 14:
      r = i4(c.SendVISRecogRequest(a[0].i4, a[1].i4, a[2].r4, a[3].r4, a[4].i4, a[5].bstr));
      break;
    case 15:
      r = i4(c.SendNIRRecogRequest(a[0].i4, a[1].i4, a[2].r4, a[3].r4, a[4].i4, a[5].bstr));
      break;
    case 16:
      r = i4(c.GetEnvironmentQulity());
      break;
    case 17:
      r = text(c.GetVersionId());
      break;
    case 18:
      r = i4(c.InitOcx(a[0].bstr, a[1].bstr, a[2].bstr));
      break;
    case 19:
      r = i4(c.CloseVeinDev());
      break;
    case 20:
      r = i4(c.OpenVeinDev(a[0].i4, a[1].i4));
      break;
    case 21:
      r = i4(c.SendVeinModelRequest(a[0].i4, a[1].i4, a[2].bstr, a[3].bstr));
      break;
    case 22:
      r = i4(c.DeleteVeinModel(a[0].bstr, a[1].bstr));
      break;
    case 23:
      r = i4(c.DeleteFaceModel(a[0].bstr, a[1].bstr));
      break;
    case 24:
      r = text(c.GetAAC100(a[0].bstr, a[1].bstr));
      break;
    case 25:
      r = text(c.GetPicture(a[0].bstr, a[1].bstr, a[2].i4));
      break;
    case 26:
      r = i4(c.HasVeinModel(a[0].bstr, a[1].bstr));
      break;
    case 27:
      r = i4(c.HasFaceModel(a[0].bstr, a[1].bstr));
      break;
    case 28:
      c.SetClickButtonValue(a[0].i4);
      break;
    case 29:
      r = i4(c.SendVeinRecogRequest(a[0].i4, a[1].bstr, a[2].bstr, a[3].bstr));
      break;
    case 30:
      r = i4(c.DeleteOneRecord(a[0].bstr, a[1].i4));
      break;
    case 31:
      r = i4(c.SaveOneRecord(a[0].bstr, a[1].i4, a[2].bstr));
      break;
    case 32:
      r = text(c.LoadOneRecord());
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  if (result) *result = r;
  return DISP_S_OK;
}

}  // namespace sentrova
