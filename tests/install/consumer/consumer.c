/* Creates the control through its C interface, asks its version, and tells whether the face
 * engine found its models in the model folder. Prints "<version> models" when it did,
 * "<version> no-models" when it did not. */
#include <stdio.h>

#include <MienMatch.h>
#include <Sentrova.h>

int main(void) {
  SentrovaControl* control = Sentrova_CreateControl();
  if (control == NULL) return 2;
  SentrovaVariant r = {0};
  int32_t dispid = Sentrova_GetIDsOfNames("GetVersionId");
  if (Sentrova_Invoke(control, dispid, NULL, 0, &r, NULL) != 0 || r.type != SENTROVA_VT_BSTR) return 3;
  printf("%s %s\n", r.bstr, GetFeatureLen() > 0 ? "models" : "no-models");
  Sentrova_FreeString(r.bstr);
  Sentrova_DestroyControl(control);
  return 0;
}
