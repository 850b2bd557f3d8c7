// Must NOT compile: a misspelt member of a typed payload (the quiz's "title").
import type { operations } from "./api";

type Quiz = operations["getQuiz"]["responses"][200]["content"]["application/json"]["data"];
declare const quiz: Quiz;
export const title: string = quiz.titel;
