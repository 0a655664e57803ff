library(testthat)
library(larkspur)

test_check("larkspur")
