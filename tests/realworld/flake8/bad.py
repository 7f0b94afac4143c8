import os
import sys, re


def f(x):
    if x == None:
        y = 1
    for i in range(10):
        if i:
            if i > 2:
                if i > 3:
                    if i > 4:
                        print(i)
    l = lambda: 0
    return undefined_name  
