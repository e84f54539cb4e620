// texts.js: the English meaning of every text the control sends to a page, for pages that
// show them to a person who does not read Chinese. The keys are the texts exactly as they
// arrive in "RETURNDESC" (face and finger-vein workflows share some, with one meaning);
// the finger names are the parts the finger-vein prompts are made of. The reference in
// docs/page-interface.md lists the same texts with the same meanings, and a test holds the
// two, and the control's own texts, to each other.
//
//   SentrovaTexts.english('开始建模')  // 'start of enrolment'; '' for a text not listed
(function (global) {
  'use strict';

  const ENGLISH = {
    '开始建模': 'start of enrolment',
    '开始认证': 'start of verification',
    '成功获取新的模板': 'a new template was taken',
    '认证成功': 'verification succeeded',
    '认证失败': 'verification failed',
    '超时': 'timed out',
    '可见光摄像头被关闭': 'the visible-light camera was closed',
    '终止建模': 'enrolment stopped',
    '终止认证': 'verification stopped',
    '未检测到人脸信息': 'no face detected',
    '图像裁剪失败': 'cropping the picture failed',
    '归一化失败': 'normalisation failed',
    '特征提取失败': 'feature extraction failed',
    '相机故障': 'camera fault',
    '人像质量低': 'low portrait quality',
    '拍摄过程中请不要随意移动，会导致模糊图像的产生': 'please do not move while the picture is taken, it makes it blurred',
    '左右脸光照差异较大，请调整光源位置': 'the light on the left and right of the face differs much, please move the light',
    '人脸区域光线太暗了，请调整': 'the face is too dark, please adjust',
    '人脸区域光线太亮了，请调整': 'the face is too bright, please adjust',
    '摄像头分辨率太低，请更换摄像头': "the camera's resolution is too low, please change the camera",
    '环境的亮度太暗': 'the surroundings are too dark',
    '环境的亮度太亮': 'the surroundings are too bright',
    '质量评估失败': 'quality assessment failed',
    '活体检测失败': 'liveness test failed',
    '正在进行活体检测': 'liveness test in progress',
    '正在图像质量检测中': 'checking picture quality',
    '请保持人脸图像在指示框内': 'please keep the face inside the guide box',
    '请靠后一点，保持人脸图像在指示框内': 'please move back a little, keep the face inside the guide box',
    '请靠前一点，请保持人脸图像在指示框内': 'please come a little closer, please keep the face inside the guide box',
    '开始指静脉建模': 'start of finger-vein enrolment',
    '开始指静脉认证': 'start of finger-vein verification',
    '完成采集': 'capture complete',
    '完成认证': 'verification complete',
    '您已取消当次手指采集': "you cancelled this finger's capture",
    '请按照指示放下正确的手指': 'please place the right finger as shown',
    '手指序号不正确': 'wrong finger number',
    '该手指已注册': 'this finger is already enrolled',
    '请您的将手指贴到设备右壁': "please put your finger against the reader's right wall",
    '请您将指尖接触设备': 'please let your fingertip touch the reader',
    '请您将指腹接触设备': 'please let the pad of your finger touch the reader',
    '设备连接状态异常': "the reader's connection is faulty",
    '确认超时': 'confirmation timed out',
    '请放入左手食指，是否继续？': 'put in the left index finger; continue?',
    '请放入左手中指，是否继续？': 'put in the left middle finger; continue?',
    '请放入左手无名指，是否继续？': 'put in the left ring finger; continue?',
    '请放入右手食指，是否继续？': 'put in the right index finger; continue?',
    '请放入右手中指，是否继续？': 'put in the right middle finger; continue?',
    '请放入右手无名指，是否继续？': 'put in the right ring finger; continue?',
    '请放入手指，是否继续？': 'put in your finger; continue?',
    '请再放一次左手食指。': 'place the left index finger once more.',
    '请再放一次左手中指。': 'place the left middle finger once more.',
    '请再放一次左手无名指。': 'place the left ring finger once more.',
    '请再放一次右手食指。': 'place the right index finger once more.',
    '请再放一次右手中指。': 'place the right middle finger once more.',
    '请再放一次右手无名指。': 'place the right ring finger once more.',
    '您已成功采集左手食指。': 'you have captured the left index finger.',
    '您已成功采集左手中指。': 'you have captured the left middle finger.',
    '您已成功采集左手无名指。': 'you have captured the left ring finger.',
    '您已成功采集右手食指。': 'you have captured the right index finger.',
    '您已成功采集右手中指。': 'you have captured the right middle finger.',
    '您已成功采集右手无名指。': 'you have captured the right ring finger.',
    '您已成功采集手指,开始认证。': 'you have captured the finger, verifying.',
    '左手食指': 'left index',
    '左手中指': 'left middle',
    '左手无名指': 'left ring',
    '右手食指': 'right index',
    '右手中指': 'right middle',
    '右手无名指': 'right ring',
  };

  function english(text) {
    return typeof text === 'string' && Object.prototype.hasOwnProperty.call(ENGLISH, text) ? ENGLISH[text] : '';
  }

  global.SentrovaTexts = { english: english, table: Object.freeze(Object.assign({}, ENGLISH)) };
})(this);
