// Compiled with tsc --strict against the client types that openapi-typescript
// generates (./api) from the served API document converted to OpenAPI 3.
// It fails to compile when a payload is untyped, a member the server always
// writes is optional, a member that can be null is not nullable, or an
// operation is not used here.
import type { components, operations } from "./api";

type Schemas = components["schemas"];
type Responses<K extends keyof operations> = operations[K]["responses"];
type Json<R> = R extends { content: { "application/json": infer B } } ? B : never;
type SuccessStatus = 200 | 201;
type Success<K extends keyof operations> = Json<Responses<K>[Extract<keyof Responses<K>, SuccessStatus>]>;
type Refusal<K extends keyof operations> = Json<Responses<K>[Exclude<keyof Responses<K>, SuccessStatus>]>;
type Data<K extends keyof operations> = Success<K> extends { data: infer D } ? D : never;
type IsUnknown<T> = unknown extends T ? true : false;
type Expect<T extends true> = T;

// Conventions that hold for every operation, present and future.
// A success answer is described, says success: true, and its data is typed or
// absent; or it is not JSON at all (a file, typed as its bytes in a string).
type BadSuccess = {
  [K in keyof operations]: [Success<K>] extends [never]
    ? K
    : Success<K> extends string
      ? never
      : Success<K> extends { success: true; message: string }
      ? "data" extends keyof Success<K>
        ? IsUnknown<Success<K>["data"]> extends true ? K : never
        : never
      : K;
}[keyof operations];
// A refusal says success: false, has a message and no data.
type BadRefusal = {
  [K in keyof operations]: [Refusal<K>] extends [never]
    ? never
    : Refusal<K> extends { success: false; message: string }
      ? "data" extends keyof Refusal<K> ? K : never
      : K;
}[keyof operations];
export type Conventions = [Expect<[BadSuccess] extends [never] ? true : false>, Expect<[BadRefusal] extends [never] ? true : false>];

// Members that can be null are typed so.
export type Nullables = [
  Expect<null extends Data<"listTransactions"> ? true : false>,
  Expect<null extends Data<"submitQuiz">["answers"] ? true : false>,
  Expect<null extends Data<"listAttempts">[number]["answers"] ? true : false>,
  Expect<null extends Schemas["models.Question"]["options"] ? true : false>,
  Expect<null extends Schemas["models.UserAnswer"]["option_ids"] ? true : false>,
  // and those that cannot be are not
  Expect<null extends Data<"listQuizzes"> ? false : true>,
  Expect<null extends Data<"generateQrCodes">["tokens"] ? false : true>,
  Expect<null extends Data<"getStarsLedger"> ? false : true>,
  Expect<null extends Data<"listQrBatches">[number]["tokens"] ? false : true>,
];

declare function answer<K extends keyof operations>(operation: K): Success<K>;
declare function refusal<K extends keyof operations>(operation: K): Refusal<K>;

function quizTitle(quiz: Schemas["models.Quiz"]): string {
  const optional: string | undefined = quiz.description;
  const questions = quiz.questions ?? [];
  const options = questions.length > 0 ? questions[0].options : null;
  // is_correct is left out for players when correct answers are hidden.
  const correct: boolean = options === null ? false : options[0].is_correct ?? false;
  return `${quiz.title} ${quiz.reward_stars} ${quiz.is_active} ${quiz.created_at} ${optional} ${correct}`;
}

function rewardLine(reward: Schemas["models.Reward"]): string {
  // Stored as sent: any text, with "physical" and "digital" the known values.
  const delivery: string = reward.delivery_type;
  return `${reward.id} ${reward.title} ${reward.price_stars} ${reward.stock} ${delivery} ${reward.instructions ?? ""}`;
}

// Request bodies: what a client writes, without the members the server assigns
// (marked readOnly, so required only in answers).
type Writable<T, Assigned extends keyof T> = Omit<T, Assigned>;
const newQuiz: Writable<Schemas["models.Quiz"], "id" | "created_at" | "questions"> = {
  title: "Capitals", reward_stars: 10, has_timer: false, can_repeat: true, repeat_cooldown_hours: 24, is_active: true,
};
const newQuestion: Writable<Schemas["models.Question"], "id" | "quiz_id"> = {
  text: "Capital of France?", type: "single", order_index: 1,
  options: [{ id: 1, text: "Paris", is_correct: true }, { id: 2, text: "Rome", is_correct: false }],
};
const newReward: Writable<Schemas["models.Reward"], "id" | "created_at"> = {
  title: "Sticker", price_stars: 5, delivery_type: "digital", stock: -1, is_active: true,
};
const submission: Schemas["models.SubmissionRequest"] = { answers: [{ question_id: 1, option_ids: [1] }] };
const noAnswers: Schemas["models.SubmissionRequest"] = { answers: null };
const grant: Schemas["models.GrantStarsRequest"] = { user_id: 1, amount: -5 };
const operator: Schemas["models.CreateOperatorRequest"] = { telegram_id: 2, name: "Op" };
const batch: Schemas["models.GenerateQRCodesRequest"] = { type: "reward", value: "10", count: 3 };
const scan: Schemas["models.QRValidateRequest"] = { payload: "token" };
const validate: Schemas["handlers.ValidateRequest"] = { initData: "query_id=1" };
const quizPath: operations["getQuiz"]["parameters"]["path"] = { id: 1 };
const questionPath: operations["createQuestion"]["parameters"]["path"] = { quiz_id: 1 };
const queuePage: operations["listPurchaseQueue"]["parameters"]["query"] = { status: "pending", limit: 50, offset: 0 };
const image: operations["getQrCodeImage"]["parameters"] = { path: { token: "t" }, query: { format: "png" } };
const ledgerPage: operations["getStarsLedger"]["parameters"]["query"] = { limit: 20, offset: 40 };
const userLedger: operations["getUserStarsLedger"]["parameters"] = { path: { id: 1 }, query: { limit: 5 } };
const batchPage: operations["listQrBatches"]["parameters"]["query"] = { limit: 10, offset: 0 };

function ledgerLine(e: Schemas["models.LedgerEntry"]): string {
  const kind: "opening" | "quiz_reward" | "purchase" | "refund" | "qr_reward" | "grant" = e.kind;
  const balance: number = e.balance_after;
  return `${e.id} ${e.user_id} ${e.amount} ${balance} ${kind} ${e.created_at} ${e.attempt_id ?? ""} ` +
         `${e.purchase_id ?? ""} ${e.token ?? ""} ${e.granted_by ?? ""}`;
}
const svg: string = answer("getQrCodeImage");

// Every operation, each through the type of its success answer.
export const uses: { [K in keyof operations]: () => string } = {
  getAnalytics: () => {
    const a = answer("getAnalytics").data;
    const n: number = a.total_users + a.stars_distributed - a.stars_spent + a.total_qr_scans;
    return String(n);
  },
  listOperators: () => answer("listOperators").data.map((a) => {
    const role: string = a.role;
    return `${a.telegram_id} ${role} ${a.added_at} ${a.name ?? ""} ${a.added_by ?? ""}`;
  }).join(";"),
  createOperator: () => answer("createOperator").message,
  deleteOperator: () => answer("deleteOperator").message,
  listPurchaseQueue: () => answer("listPurchaseQueue").data.map((p) => {
    const status: "pending" | "delivered" | "cancelled" = p.status;
    return `${p.id} ${p.user_id} ${p.reward_id} ${p.stars_spent} ${p.purchased_at} ${status} ${p.reward_title ?? "gone"} ` +
           `${p.username ?? ""} ${p.first_name ?? ""} ${p.last_name ?? ""}`;
  }).join(";"),
  cancelPurchase: () => answer("cancelPurchase").data.status,
  deliverPurchase: () => answer("deliverPurchase").data.status,
  generateQrCodes: () => answer("generateQrCodes").data.tokens.join(","),
  getQrCodeImage: () => svg,
  listQrBatches: () => answer("listQrBatches").data.map((b) => {
    const tokens: string[] = b.tokens;
    return `${b.id} ${b.type} ${b.value} ${b.count} ${b.redeemed} ${b.issued_at} ${b.issued_by ?? ""} ${tokens.join(",")}`;
  }).join(";"),
  getStarsLedger: () => answer("getStarsLedger").data.map(ledgerLine).join(";"),
  getUserStarsLedger: () => answer("getUserStarsLedger").data.map(ledgerLine).join(";"),
  createQuiz: () => quizTitle(answer("createQuiz").data),
  updateQuiz: () => quizTitle(answer("updateQuiz").data),
  deleteQuiz: () => answer("deleteQuiz").message,
  createQuestion: () => {
    const q = answer("createQuestion").data;
    const type: string = q.type;
    return `${q.id} ${q.quiz_id} ${q.text} ${type} ${q.order_index} ${q.options?.length ?? 0}`;
  },
  updateQuestion: () => answer("updateQuestion").data.text,
  deleteQuestion: () => answer("deleteQuestion").message,
  listAllQuizzes: () => answer("listAllQuizzes").data.map(quizTitle).join(";"),
  listAllRewards: () => answer("listAllRewards").data.map(rewardLine).join(";"),
  getRole: () => {
    const role: "admin" | "operator" | "user" = answer("getRole").data.role;
    return role;
  },
  createReward: () => rewardLine(answer("createReward").data),
  updateReward: () => rewardLine(answer("updateReward").data),
  deleteReward: () => answer("deleteReward").message,
  grantStars: () => answer("grantStars").message,
  getAuthenticatedUser: () => {
    const u = answer("getAuthenticatedUser").data;
    const username: string | undefined = u.username;
    return `${u.id} ${u.first_name} ${u.auth_date} ${u.hash} ${username}`;
  },
  validateInitData: () => {
    const u = answer("validateInitData").data;
    return `${u.id} ${u.first_name} ${u.photo_url ?? ""}`;
  },
  getProfile: () => {
    const p = answer("getProfile").data;
    const balance: number = p.stars_balance;
    return `${p.telegram_id} ${balance} ${p.created_at} ${p.username ?? ""}`;
  },
  redeemQrCode: () => {
    const r = answer("redeemQrCode").data;
    const type: "REWARD" | "OPEN_QUIZ" | "SHOP_ACTION" = r.type;
    // Each kind carries data of its own type.
    const stars: number = (r as Schemas["REWARD"]).data.amount;
    const quiz: string = (r as Schemas["OPEN_QUIZ"]).data.title;
    const action: string = (r as Schemas["SHOP_ACTION"]).data.action;
    return `${type} ${stars} ${quiz} ${action}`;
  },
  listQuizzes: () => answer("listQuizzes").data.map(quizTitle).join(";"),
  getQuiz: () => quizTitle(answer("getQuiz").data),
  canRepeatQuiz: () => {
    const c = answer("canRepeatQuiz").data;
    const can: boolean = c.can_repeat;
    return `${can} ${c.next_available_at ?? "now"}`;
  },
  submitQuiz: () => {
    const a = answer("submitQuiz").data;
    const answers = a.answers ?? [];
    const chosen = answers.length > 0 ? answers[0].option_ids ?? [] : [];
    return `${a.id} ${a.user_id} ${a.quiz_id} ${a.score} ${a.stars_earned} ${a.completed_at} ${chosen.join(",")}`;
  },
  listRewards: () => answer("listRewards").data.map(rewardLine).join(";"),
  purchaseReward: () => {
    const p = answer("purchaseReward").data;
    const status: "pending" | "delivered" | "cancelled" = p.status;
    return `${p.id} ${p.user_id} ${p.reward_id} ${p.stars_spent} ${p.purchased_at} ${status}`;
  },
  listPurchases: () => answer("listPurchases").data.map((p) => p.status).join(","),
  listAttempts: () => answer("listAttempts").data.map((a) => `${a.quiz_id} ${a.score} ${a.stars_earned} ${a.completed_at}`).join(";"),
  listTransactions: () => {
    const history = answer("listTransactions").data;
    if (history === null) return "no history";
    return history.map((t) => {
      const type: "earned" | "spent" = t.type;
      return `${type} ${t.amount} ${t.description} ${t.created_at}`;
    }).join(";");
  },
};

// Refusals carry a message and success false.
const refused: false = refusal("submitQuiz").success;
const why: string = refusal("purchaseReward").message + refusal("getAnalytics").message;

export const requests = [newQuiz, newQuestion, newReward, submission, noAnswers, grant, operator, batch, scan, validate,
                         quizPath, questionPath, queuePage, image, ledgerPage, userLedger, batchPage, refused, why];
