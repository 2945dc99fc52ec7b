// The import programs the web server starts for the administration pages. Each reads
// its request from the environment, reads standard input to its end and answers on
// standard output.
#pragma once

// pagein: an uploaded document becomes fax pages beside dest; always 0.
int PageInMain();
// promptload: a text spoken by the text-to-speech adapter of the profile, stored as a
// prompt (tts=generate) or sent back as a WAV preview (tts=test); always 0.
int PromptLoadMain();
// soundload: an uploaded WAV file becomes a prompt file with its silence trimmed;
// 0 done, 1 file missing, 2 dest missing, 3 conversion failed.
int SoundLoadMain();
