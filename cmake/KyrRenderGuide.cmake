# cmake -DMARKDOWN=markdown_py -DINPUT=guide.md -DOUTPUT=guide.html -DVERSION=x.y.z -P KyrRenderGuide.cmake
# The user guide as one HTML page: Python-Markdown's body inside a small page of our own.
execute_process(COMMAND ${MARKDOWN} -x extra -x toc -x sane_lists -o html ${INPUT}
                OUTPUT_VARIABLE body RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "markdown_py failed on ${INPUT}")
endif()
set(page "<!DOCTYPE html>
<html lang=\"en\">
<head>
<meta charset=\"utf-8\">
<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">
<title>Trade Bar ${VERSION} user guide</title>
<style>
body { font-family: sans-serif; line-height: 1.5; max-width: 60em; margin: 2em auto; padding: 0 1em; color: #1f2328; }
h1, h2, h3 { line-height: 1.25; }
h2 { border-bottom: 1px solid #d0d7de; padding-bottom: .2em; margin-top: 2em; }
code { background: #f0f2f4; padding: .1em .3em; border-radius: 3px; }
pre { background: #f6f8fa; padding: .8em; overflow-x: auto; }
pre code { background: none; padding: 0; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #d0d7de; padding: .3em .6em; text-align: left; vertical-align: top; }
img { max-width: 100%; border: 1px solid #d0d7de; }
</style>
</head>
<body>
${body}
<hr>
<p><small>Trade Bar ${VERSION}</small></p>
</body>
</html>
")
file(WRITE ${OUTPUT} "${page}")
